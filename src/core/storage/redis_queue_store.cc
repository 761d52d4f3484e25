/*
 * Turns single-key queue calls into one Redis list command on FullKey(key), and reads of several
 * keys into one pipeline. Get, GetFront and GetEnd differ in the index pair they hand to Range,
 * AddFront and AddEnd in the command name they hand to Push. List finds keys with FoundKeys and
 * passes the same options on to GetAll, so they steer both the key search and the paging.
 */
#include "core/storage/redis_queue_store.h"

#include "core/storage/redis/errors.h"

namespace crv::core::storage {

namespace {

std::vector<std::string> Elements(const redis::ReplyView& r) {
  std::vector<std::string> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out.emplace_back(r[i].str());
  return out;
}

}  // namespace

Result<std::vector<std::string>> RedisQueueStore::Range(const Key& key, std::int64_t start,
                                                        std::int64_t stop) const {
  auto r = client_->Do(redis::Command{"LRANGE", FullKey(key)}.Int(start).Int(stop));
  if (!r.ok()) {
    if (redis::IsNil(r.error())) return std::vector<std::string>{};
    return r.error();
  }
  return Elements(*r);
}

Result<std::vector<std::string>> RedisQueueStore::Get(const Key& key) const {
  return Range(key, 0, -1);
}

Result<std::vector<std::string>> RedisQueueStore::GetFront(const Key& key, std::int64_t n) const {
  // LRANGE includes its stop index, hence n - 1: n = 2 reads 0..1, and n = 0 gives 0..-1, the
  // whole list.
  return Range(key, 0, n - 1);
}

Result<std::vector<std::string>> RedisQueueStore::GetEnd(const Key& key, std::int64_t n) const {
  // Negative indexes count from the tail, so n = 2 reads -2..-1. With n = 0 the start is index 0,
  // which is the head.
  return Range(key, -n, -1);
}

Result<std::int64_t> RedisQueueStore::Length(const Key& key) const {
  auto r = client_->Do({"LLEN", FullKey(key)});
  if (!r.ok()) {
    if (redis::IsNil(r.error())) return std::int64_t{0};
    return r.error();
  }
  return static_cast<std::int64_t>(r->integer());
}

Status RedisQueueStore::Push(std::string_view command, const Key& key,
                             std::span<const std::string> values) const {
  redis::Command c{command, FullKey(key)};
  for (const auto& v : values) c.Arg(v);
  // All values travel in one command, so no other client's elements can land between them.
  auto r = client_->Do(c);
  if (!r.ok() && !redis::IsNil(r.error())) return r.error();
  return {};
}

Status RedisQueueStore::AddFront(const Key& key, std::span<const std::string> values) const {
  return Push("LPUSH", key, values);
}

Status RedisQueueStore::AddEnd(const Key& key, std::span<const std::string> values) const {
  return Push("RPUSH", key, values);
}

Result<std::string> RedisQueueStore::Next(const Key& key) const {
  auto r = client_->Do({"LPOP", FullKey(key)});
  if (!r.ok()) {
    // Redis removes a list with its last element, so a drained queue and one that never existed
    // both end here.
    if (redis::IsNil(r.error())) return std::string();
    return r.error();
  }
  return std::string(r->str());
}

Status RedisQueueStore::Trim(const Key& key, std::int64_t n) const {
  auto r = client_->Do(redis::Command{"LTRIM", FullKey(key)}.Int(0).Int(n - 1));
  if (!r.ok() && !redis::IsNil(r.error())) return r.error();
  return {};
}

Result<std::map<std::string, std::vector<std::string>>> RedisQueueStore::GetAll(
    const std::vector<Key>& keys, ListOptions* options) const {
  const std::vector<std::string> window = SelectKeys(keys, options);
  std::map<std::string, std::vector<std::string>> out;
  if (window.empty()) return out;
  redis::Pipeline p;
  for (const auto& k : window) p.Add({"LRANGE", k, "0", "-1"});
  CRV_ASSIGN_OR_RETURN(auto replies, client_->Pipelined(p));
  // Replies stand in the order the commands were added, so index i pairs a key with its list.
  for (std::size_t i = 0; i < window.size(); ++i) {
    out[std::string(TrimPrefix(window[i]))] = Elements(replies[i]);
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> RedisQueueStore::List(
    std::string_view selector, ListOptions* options) const {
  CRV_ASSIGN_OR_RETURN(auto keys, FoundKeys(selector, options));
  return GetAll(keys, options);
}

}  // namespace crv::core::storage
