#pragma once

// Sets of texts under a prefix (announcement metadata, the network server's device-address index).

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis_store.h"
#include "utils/errors/result.h"

namespace crv::core::storage {

class RedisSetStore : public RedisStore {
 public:
  using RedisStore::RedisStore;

  // The members sorted by bytes; "<full key> not found" for a missing (or empty) set.
  Result<std::vector<std::string>> Get(const Key& key) const;
  // SCARD: the members of one set (0 for a missing one). Unlike the other stores' Count, it takes
  // a key, not a selector.
  Result<std::int64_t> Count(const Key& key) const;
  Result<bool> Contains(const Key& key, std::string_view value) const;
  Status Add(const Key& key, std::span<const std::string> values) const;
  Status Remove(const Key& key, std::span<const std::string> values) const;
  // One pipeline of SMEMBERS over the window, keyed without the prefix, each list sorted.
  Result<std::map<std::string, std::vector<std::string>>> GetAll(
      const std::vector<Key>& keys, ListOptions* options = nullptr) const;
  Result<std::map<std::string, std::vector<std::string>>> List(
      std::string_view selector, ListOptions* options = nullptr) const;
};

}  // namespace crv::core::storage
