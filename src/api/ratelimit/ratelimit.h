#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/clock/clock.h"
#include "utils/errors/result.h"

namespace crv::api::ratelimit {

// One token bucket per key: rate tokens per period, bursts of up to rate. Buckets are made full
// on a key's first use and kept for the life of the registry.
class Registry {
 public:
  Registry(int64_t rate, std::chrono::nanoseconds per,
           utils::clock::Clock& clock = utils::clock::SystemClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Takes one token, always, and says how long the caller would have to wait for it to be
  // covered; zero when it was there, nanoseconds::max() when the wait is longer than that. Never
  // blocks.
  std::chrono::nanoseconds Wait(std::string_view key);
  // True when the key is over its limit. The token is taken all the same.
  bool Limit(std::string_view key) { return Wait(key).count() != 0; }
  // Takes one token only when its wait would not exceed max_wait: {wait, true}. Otherwise takes
  // nothing: {0, false}.
  std::pair<std::chrono::nanoseconds, bool> WaitMaxDuration(std::string_view key,
                                                            std::chrono::nanoseconds max_wait);

 private:
  struct Bucket {
    explicit Bucket(std::chrono::steady_clock::time_point t, int64_t tokens)
        : start(t), available(tokens) {}
    std::mutex mu;
    const std::chrono::steady_clock::time_point start;
    int64_t available;  // below zero: a debt that refills pay off first
    int64_t latest_tick = 0;
  };

  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Keys spread over shards so that takes on different keys do not meet on one map lock.
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Bucket>, KeyHash, std::equal_to<>> buckets;
  };

  // The key's bucket; a new one starts full at the current time.
  Bucket& Find(std::string_view key);
  std::pair<std::chrono::nanoseconds, bool> Take(std::string_view key,
                                                 std::chrono::nanoseconds max_wait);

  const int64_t rate_;
  const std::chrono::nanoseconds per_;
  utils::clock::Clock& clock_;
  std::array<Shard, kShards> shards_;
};

// A management call's turn: one token of key when its wait would not exceed max_wait, and that
// wait (the caller waits on a timer, never a thread). Otherwise nothing is taken and the refusal
// is the answer: code 8, "Rate limit for <what> "<key>" reached".
Result<std::chrono::nanoseconds> Reserve(Registry& rate, std::string_view what,
                                         std::string_view key, std::chrono::nanoseconds max_wait);

}  // namespace crv::api::ratelimit
