#pragma once

// Lists used as queues and histories under a prefix (the network server's frame history, the
// handler's downlink queues). The front of a queue is the head of the list. A missing list reads
// as an empty one.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis_store.h"
#include "utils/errors/result.h"

namespace crv::core::storage {

class RedisQueueStore : public RedisStore {
 public:
  using RedisStore::RedisStore;

  // Every element, front first.
  Result<std::vector<std::string>> Get(const Key& key) const;
  // The first n (n = 0: all).
  Result<std::vector<std::string>> GetFront(const Key& key, std::int64_t n) const;
  // The last n in list order (n = 0: all).
  Result<std::vector<std::string>> GetEnd(const Key& key, std::int64_t n) const;
  Result<std::int64_t> Length(const Key& key) const;
  // LPUSH of the values one after the other: the last one given ends up first.
  Status AddFront(const Key& key, std::span<const std::string> values) const;
  // RPUSH: the values keep their order at the end.
  Status AddEnd(const Key& key, std::span<const std::string> values) const;
  // LPOP: the first element, taken off; "" when the list is empty. Each element goes to one caller.
  Result<std::string> Next(const Key& key) const;
  // Keeps the first n (n = 0: all).
  Status Trim(const Key& key, std::int64_t n) const;
  // One pipeline of LRANGE over the window, keyed without the prefix.
  Result<std::map<std::string, std::vector<std::string>>> GetAll(
      const std::vector<Key>& keys, ListOptions* options = nullptr) const;
  Result<std::map<std::string, std::vector<std::string>>> List(
      std::string_view selector, ListOptions* options = nullptr) const;

 private:
  Result<std::vector<std::string>> Range(const Key& key, std::int64_t start,
                                         std::int64_t stop) const;
  Status Push(std::string_view command, const Key& key, std::span<const std::string> values) const;
};

}  // namespace crv::core::storage
