/*
 * Maps store keys to prefixed Redis keys, finds them again and cuts listings into pages. Keys
 * answers from a cached set when the options name one that exists, and otherwise scans and refills
 * that set; Count and FoundKeys build on it. SelectKeys then sorts full keys and applies offset
 * and limit, writing the counts back into the caller's options. The prefix is fixed in the
 * constructor.
 */
#include "core/storage/redis_store.h"

#include <algorithm>
#include <unordered_set>

namespace crv::core::storage {

RedisStore::RedisStore(std::shared_ptr<redis::Client> client, std::string prefix)
    : client_(std::move(client)), prefix_(std::move(prefix)) {
  if (!prefix_.ends_with(':')) prefix_ += ':';
}

std::string RedisStore::FullKey(const Key& key) const {
  // Both conditions matter. With the prefix "ns:device:", a plain key "ns:device:a" becomes
  // "ns:device:ns:device:a", so a name cannot pass itself off as a full key; a full key of another
  // store is prefixed as well.
  if (key.full() && key.text().starts_with(prefix_)) return key.text();
  return prefix_ + key.text();
}

std::string_view RedisStore::TrimPrefix(std::string_view full_key) const {
  // The result is a view into the argument, so it must not outlive the string passed in.
  if (full_key.starts_with(prefix_)) full_key.remove_prefix(prefix_.size());
  return full_key;
}

Result<std::vector<std::string>> RedisStore::Keys(std::string_view selector,
                                                  ListOptions* options) const {
  const bool cached = options != nullptr && !options->cache_key_.empty();
  if (cached) {
    // A failing EXISTS is returned to the caller, unlike a failing SMEMBERS, which falls through
    // to the scan.
    CRV_ASSIGN_OR_RETURN(auto exists, client_->Do({"EXISTS", options->cache_key_}));
    if (exists.integer() == 1) {
      // A cached set that cannot be read is scanned around.
      if (auto members = client_->Do({"SMEMBERS", options->cache_key_}); members.ok()) {
        std::vector<std::string> keys;
        keys.reserve(members->size());
        for (std::size_t i = 0; i < members->size(); ++i) keys.emplace_back((*members)[i].str());
        return keys;
      }
    }
  }

  // The prefix is ours, but it is matched literally all the same: a store must never list another
  // store's keys because its prefix happens to read as a pattern.
  const std::string pattern = EscapeGlob(prefix_) + std::string(selector.empty() ? "*" : selector);
  std::vector<std::string> keys;
  // SCAN may give a key more than once (when the table grows meanwhile).
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  // SCAN has to be called at least once with cursor "0", and "0" coming back marks the end. A page
  // may be empty before that, so an empty page must not stop the loop.
  do {
    CRV_ASSIGN_OR_RETURN(auto page,
                         client_->Do({"SCAN", cursor, "MATCH", pattern, "COUNT", "10000"}));
    if (page.size() != 2) return utils::errors::New("redis: SCAN answered no cursor and page");
    cursor = std::string(page[0].str());
    const redis::ReplyView found = page[1];
    for (std::size_t i = 0; i < found.size(); ++i) {
      std::string k(found[i].str());
      // insert copies k into the set, so k is still whole when it is moved into the result.
      if (seen.insert(k).second) keys.push_back(std::move(k));
    }
  } while (cursor != "0");

  if (cached) {
    // Best effort: a set that could not be stored is built again by the next scan.
    redis::Pipeline p;
    // DEL comes first so that members of an older set do not mix with the new ones. If the scan
    // found nothing, no set remains and the next call scans again.
    p.Add({"DEL", options->cache_key_});
    if (!keys.empty()) {
      redis::Command sadd{"SADD", options->cache_key_};
      for (const auto& k : keys) sadd.Arg(k);
      p.Add(sadd);
      // SADD creates the set without a lifetime, so a ttl of zero leaves it in place until
      // something deletes it.
      if (options->cache_ttl_.count() > 0) {
        p.Add(redis::Command{"EXPIRE", options->cache_key_}.Int(options->cache_ttl_.count()));
      }
    }
    (void)client_->Pipelined(p);
  }
  return keys;
}

Result<std::uint64_t> RedisStore::Count(std::string_view selector, ListOptions* options) const {
  CRV_ASSIGN_OR_RETURN(auto keys, Keys(selector, options));
  return static_cast<std::uint64_t>(keys.size());
}

Result<std::vector<Key>> RedisStore::FoundKeys(std::string_view selector,
                                               ListOptions* options) const {
  CRV_ASSIGN_OR_RETURN(auto found, Keys(selector, options));
  std::vector<Key> keys;
  keys.reserve(found.size());
  // Marking the keys as full keeps FullKey from adding the prefix a second time in GetAll.
  for (auto& k : found) keys.push_back(Key::Full(std::move(k)));
  return keys;
}

Status RedisStore::Delete(const Key& key) const {
  return client_->Do({"DEL", FullKey(key)}).error();
}

std::vector<std::string> RedisStore::SelectKeys(const std::vector<Key>& keys,
                                                ListOptions* options) const {
  std::vector<std::string> full;
  full.reserve(keys.size());
  for (const Key& k : keys) full.push_back(FullKey(k));
  std::sort(full.begin(), full.end());
  if (options == nullptr) return full;
  const std::uint64_t total = full.size();
  options->total_ = total;
  // This return must precede the subtractions below: they are unsigned and would wrap with an
  // offset beyond the total. selected_ keeps its earlier value here.
  if (options->offset >= total) return {};
  // Comparing with the remainder avoids overflow in offset + limit. With 5 keys, offset 3 and
  // limit 10, the remainder is 2, so limit becomes 2, end 5 and selected_ 2. A limit of 0 means no
  // limit and stays 0.
  if (options->limit > 0 && options->limit > total - options->offset) {
    options->limit = total - options->offset;
  }
  const std::uint64_t end = options->limit > 0 ? options->offset + options->limit : total;
  options->selected_ = end - options->offset;
  return {full.begin() + static_cast<std::ptrdiff_t>(options->offset),
          full.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace crv::core::storage
