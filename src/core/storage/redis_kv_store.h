#pragma once

// Plain text values under a prefix (discovery's indexes from an application ID, an AppEUI or a
// gateway ID to an announcement).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis_store.h"
#include "utils/errors/result.h"

namespace crv::core::storage {

class RedisKVStore : public RedisStore {
 public:
  using RedisStore::RedisStore;

  // GET; "<full key> not found" for a missing key and for one that holds "".
  Result<std::string> Get(const Key& key) const;
  // SET, without expiry.
  Status Set(const Key& key, std::string_view value) const;
  // SET under WATCH, for a key that must not exist yet ("<full key> already exists").
  Status Create(const Key& key, std::string_view value) const;
  // SET under WATCH, for a key that must exist ("<full key> not found").
  Status Update(const Key& key, std::string_view value) const;
  // One pipeline of GET over the window, keyed without the prefix. A key that went away after it
  // was found fails the whole call with "redis: nil".
  Result<std::map<std::string, std::string>> GetAll(const std::vector<Key>& keys,
                                                    ListOptions* options = nullptr) const;
  Result<std::map<std::string, std::string>> List(std::string_view selector,
                                                  ListOptions* options = nullptr) const;

 private:
  Status WriteIfExists(const Key& key, std::string_view value, bool must_exist) const;
};

}  // namespace crv::core::storage
