#pragma once

// A least-recently-used map of at most a number of entries, each living a while from when it was
// put. Not synchronised: its owner holds a lock around every call.

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/clock/clock.h"

namespace crv::core::discovery::announcement {

template <class V>
class LruCache {
 public:
  // capacity is at least 1.
  LruCache(std::size_t capacity, std::chrono::nanoseconds lifetime, utils::clock::Clock& clock)
      : capacity_(capacity < 1 ? 1 : capacity), lifetime_(lifetime), clock_(clock) {}

  // The entry, now the most recently used; none when it is missing or expired (then it goes).
  std::optional<V> Get(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (clock_.Now() >= it->second->expires) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Replaces an entry of the key; the least recently used goes when the cache is full.
  void Put(const std::string& key, V value) {
    const auto expires = clock_.Now() + lifetime_;
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expires = expires;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, std::move(value), expires});
    index_.emplace(key, order_.begin());
  }

  void Erase(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string key;
    V value;
    utils::clock::SteadyTime expires;
  };

  std::size_t capacity_;
  std::chrono::nanoseconds lifetime_;
  utils::clock::Clock& clock_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace crv::core::discovery::announcement
