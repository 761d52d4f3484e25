#pragma once

// The base of every Redis store: a key prefix and the process's client. It turns a store's keys
// into Redis keys, finds the keys of the store by scanning (or from a cached key set), pages
// listings and deletes keys. Stores keep no state of their own but the prefix: any number of
// threads may call them. Every call blocks on Redis; callers run them on a worker pool.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/key.h"
#include "core/storage/list_options.h"
#include "core/storage/redis/client.h"
#include "utils/errors/result.h"

namespace crv::core::storage {

class RedisStore {
 public:
  // The prefix gets a ':' at its end unless it has one.
  RedisStore(std::shared_ptr<redis::Client> client, std::string prefix);

  const std::string& prefix() const { return prefix_; }
  redis::Client& client() const { return *client_; }

  // The Redis key of a store key.
  std::string FullKey(const Key& key) const;
  // The key without the store's prefix (unchanged when it lacks it).
  std::string_view TrimPrefix(std::string_view full_key) const;

  // The full keys of the store that match the selector, a glob pattern below the prefix ("" is
  // every key; a name from outside goes in through EscapeGlob). Each key once, in no order. With a
  // cache key in the options, from the cached set while it exists (whatever the selector), and a
  // scan fills the set.
  Result<std::vector<std::string>> Keys(std::string_view selector,
                                        ListOptions* options = nullptr) const;
  // The number of keys Keys gives.
  Result<std::uint64_t> Count(std::string_view selector, ListOptions* options = nullptr) const;
  // Deleting a key that is not there is no error.
  Status Delete(const Key& key) const;

 protected:
  // The full keys of the window of GetAll: sorted by bytes, then options' offset and limit (a limit
  // beyond the end is cut back in the caller's options); counts written into the options.
  std::vector<std::string> SelectKeys(const std::vector<Key>& keys, ListOptions* options) const;
  // Keys, as keys for GetAll: the first half of every store's List.
  Result<std::vector<Key>> FoundKeys(std::string_view selector, ListOptions* options) const;

  std::shared_ptr<redis::Client> client_;
  std::string prefix_;
};

}  // namespace crv::core::storage
