/*
 * Maps set operations to Redis set commands and gives members back in a stable byte order. Get
 * treats an empty reply as not found, whereas Count gives 0 and GetAll an empty list for the same
 * missing set. List hands the keys from FoundKeys to GetAll with the same options, which reads the
 * selected window in one pipeline.
 */
#include "core/storage/redis_set_store.h"

#include <algorithm>

#include "core/storage/redis/errors.h"

namespace crv::core::storage {

namespace errors = utils::errors;

namespace {

std::vector<std::string> SortedMembers(const redis::ReplyView& r) {
  std::vector<std::string> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out.emplace_back(r[i].str());
  // SMEMBERS promises no order, so sorting is what makes results comparable between calls. It goes
  // by bytes, not numbers: "a10" comes before "a2".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<std::vector<std::string>> RedisSetStore::Get(const Key& key) const {
  const std::string full = FullKey(key);
  auto r = client_->Do({"SMEMBERS", full});
  if (!r.ok()) {
    if (redis::IsNil(r.error())) return errors::NewErrNotFound(full);
    return r.error();
  }
  // SMEMBERS answers a missing key with an empty array rather than nil, so this check is what
  // reports a missing set.
  if (r->size() == 0) return errors::NewErrNotFound(full);
  return SortedMembers(*r);
}

Result<std::int64_t> RedisSetStore::Count(const Key& key) const {
  CRV_ASSIGN_OR_RETURN(auto r, client_->Do({"SCARD", FullKey(key)}));
  return static_cast<std::int64_t>(r.integer());
}

Result<bool> RedisSetStore::Contains(const Key& key, std::string_view value) const {
  const std::string full = FullKey(key);
  auto r = client_->Do({"SISMEMBER", full, value});
  if (!r.ok()) {
    if (redis::IsNil(r.error())) return errors::NewErrNotFound(full);
    return r.error();
  }
  // SISMEMBER answers 0 both for a value outside the set and for a missing key, so both give
  // false.
  return r->integer() == 1;
}

Status RedisSetStore::Add(const Key& key, std::span<const std::string> values) const {
  redis::Command c{"SADD", FullKey(key)};
  for (const auto& v : values) c.Arg(v);
  return client_->Do(c).error();
}

Status RedisSetStore::Remove(const Key& key, std::span<const std::string> values) const {
  redis::Command c{"SREM", FullKey(key)};
  for (const auto& v : values) c.Arg(v);
  // SREM skips values that are not members. Taking out the last member removes the key, after
  // which Get reports not found.
  return client_->Do(c).error();
}

Result<std::map<std::string, std::vector<std::string>>> RedisSetStore::GetAll(
    const std::vector<Key>& keys, ListOptions* options) const {
  const std::vector<std::string> window = SelectKeys(keys, options);
  std::map<std::string, std::vector<std::string>> out;
  if (window.empty()) return out;
  redis::Pipeline p;
  for (const auto& k : window) p.Add({"SMEMBERS", k});
  CRV_ASSIGN_OR_RETURN(auto replies, client_->Pipelined(p));
  for (std::size_t i = 0; i < window.size(); ++i) {
    out[std::string(TrimPrefix(window[i]))] = SortedMembers(replies[i]);
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> RedisSetStore::List(
    std::string_view selector, ListOptions* options) const {
  CRV_ASSIGN_OR_RETURN(auto keys, FoundKeys(selector, options));
  return GetAll(keys, options);
}

}  // namespace crv::core::storage
