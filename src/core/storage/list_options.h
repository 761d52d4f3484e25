#pragma once

// Paging of a listing, and the cached key set that spares large stores a scan per page. The
// stores write the counts back into the options.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace crv::core::storage {

class RedisStore;

struct ListOptions {
  // The window over the sorted keys: from offset, limit keys (0: to the end).
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;

  // Listings take their keys from the set at cache_key (a full Redis key) while it exists, and
  // store what a scan found there, with the lifetime when it is positive.
  void UseCache(std::string cache_key, std::chrono::seconds lifetime) {
    cache_key_ = std::move(cache_key);
    cache_ttl_ = lifetime;
  }
  // The keys before windowing, and those in the window, of the last GetAll.
  std::pair<std::uint64_t, std::uint64_t> GetTotalAndSelected() const {
    return {total_, selected_};
  }

 private:
  friend class RedisStore;
  std::string cache_key_;
  std::chrono::seconds cache_ttl_{0};
  std::uint64_t total_ = 0;
  std::uint64_t selected_ = 0;
};

}  // namespace crv::core::storage
