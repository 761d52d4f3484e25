#include "api/ratelimit/ratelimit.h"

#include <algorithm>

namespace crv::api::ratelimit {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

Registry::Registry(int64_t rate, nanoseconds per, Clock clock)
    // A rate or period below one would divide by zero; such a registry lets one message through
    // per nanosecond at most.
    : rate_(std::max<int64_t>(rate, 1)),
      per_(std::max(per, nanoseconds(1))),
      clock_(std::move(clock)) {}

steady_clock::time_point Registry::Now() const { return clock_ ? clock_() : steady_clock::now(); }

Registry::Bucket& Registry::Find(std::string_view key, steady_clock::time_point now) {
  Shard& shard = shards_[KeyHash{}(key) % kShards];
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.buckets.find(key); it != shard.buckets.end()) return *it->second;
  }
  auto fresh = std::make_unique<Bucket>(now, rate_);
  std::unique_lock lock(shard.mu);
  // A bucket that another task stored meanwhile stays: replacing it would hand the key a second
  // full burst.
  auto [it, inserted] = shard.buckets.try_emplace(std::string(key), std::move(fresh));
  return *it->second;
}

std::pair<nanoseconds, bool> Registry::Take(std::string_view key, nanoseconds max_wait) {
  const auto now = Now();
  Bucket& b = Find(key, now);
  std::lock_guard lock(b.mu);
  const int64_t since = (now - b.start).count();
  const int64_t tick = since > 0 ? since / per_.count() : 0;
  if (b.available < rate_ && tick > b.latest_tick) {
    const int64_t ticks = tick - b.latest_tick;
    const int64_t to_full = (rate_ - b.available + rate_ - 1) / rate_;
    b.available = ticks >= to_full ? rate_ : b.available + ticks * rate_;
  }
  b.latest_tick = std::max(b.latest_tick, tick);
  if (b.available >= 1) {
    --b.available;
    return {nanoseconds(0), true};
  }
  const int64_t need = 1 - b.available;
  const int64_t end_tick = tick + (need + rate_ - 1) / rate_;
  const nanoseconds wait = b.start + end_tick * per_ - now;
  if (wait > max_wait) return {nanoseconds(0), false};
  --b.available;
  return {wait, true};
}

nanoseconds Registry::Wait(std::string_view key) { return Take(key, nanoseconds::max()).first; }

std::pair<nanoseconds, bool> Registry::WaitMaxDuration(std::string_view key, nanoseconds max_wait) {
  return Take(key, max_wait);
}

}  // namespace crv::api::ratelimit
