#include "api/ratelimit/ratelimit.h"

#include <algorithm>
#include <limits>
#include <string>

#include "utils/encoding/json_string.h"
#include "utils/errors/errors.h"

namespace crv::api::ratelimit {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

Registry::Registry(int64_t rate, nanoseconds per, utils::clock::Clock& clock)
    // A rate or period below one would divide by zero; such a registry lets one message through
    // per nanosecond at most.
    : rate_(std::max<int64_t>(rate, 1)), per_(std::max(per, nanoseconds(1))), clock_(clock) {}

Registry::Bucket& Registry::Find(std::string_view key) {
  Shard& shard = shards_[KeyHash{}(key) % kShards];
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.buckets.find(key); it != shard.buckets.end()) return *it->second;
  }
  auto fresh = std::make_unique<Bucket>(clock_.Now(), rate_);
  std::unique_lock lock(shard.mu);
  // A bucket that another task stored meanwhile stays: replacing it would hand the key a second
  // full burst.
  auto [it, inserted] = shard.buckets.try_emplace(std::string(key), std::move(fresh));
  return *it->second;
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Clamps a wide intermediate into the range of the bucket's counts.
int64_t Saturate(__int128 v) {
  return v > kMax ? kMax : v < -kMax - 1 ? -kMax - 1 : static_cast<int64_t>(v);
}

}  // namespace

std::pair<nanoseconds, bool> Registry::Take(std::string_view key, nanoseconds max_wait) {
  Bucket& b = Find(key);
  std::lock_guard lock(b.mu);
  // The time is read under the bucket's lock: a time read before it may already lie behind a
  // refill that another caller made, and a token booked from it would land in a period whose
  // tokens were all handed out.
  const auto now = clock_.Now();
  const int64_t since = (now - b.start).count();
  const int64_t tick = std::max(since > 0 ? since / per_.count() : 0, b.latest_tick);
  // Refills and waits are worked out in 128 bits and saturated: with a long period the start of a
  // far tick lies beyond what 64-bit nanoseconds hold.
  if (b.available < rate_ && tick > b.latest_tick) {
    const __int128 refilled = b.available + static_cast<__int128>(tick - b.latest_tick) * rate_;
    b.available = refilled >= rate_ ? rate_ : static_cast<int64_t>(refilled);
  }
  b.latest_tick = tick;
  if (b.available >= 1) {
    --b.available;
    return {nanoseconds(0), true};
  }
  const __int128 need = static_cast<__int128>(1) - b.available;
  const __int128 end_tick = tick + (need + rate_ - 1) / rate_;
  // At least one whole period ahead of the current tick, so never negative, and at most the
  // largest duration: a caller deep in debt stays limited.
  const nanoseconds wait(Saturate(end_tick * per_.count() - since));
  if (wait > max_wait) return {nanoseconds(0), false};
  // The count stops at its lowest value instead of wrapping around to a full bucket.
  if (b.available > -kMax - 1) --b.available;
  return {wait, true};
}

nanoseconds Registry::Wait(std::string_view key) { return Take(key, nanoseconds::max()).first; }

std::pair<nanoseconds, bool> Registry::WaitMaxDuration(std::string_view key, nanoseconds max_wait) {
  return Take(key, max_wait);
}

Result<nanoseconds> Reserve(Registry& rate, std::string_view what, std::string_view key,
                            nanoseconds max_wait) {
  auto [wait, ok] = rate.WaitMaxDuration(key, max_wait);
  if (ok) return wait;
  std::string text = "Rate limit for ";
  text += what;
  text += ' ';
  utils::encoding::AppendJSONString(text, key);
  text += " reached";
  return utils::errors::NewStatus(utils::errors::Code::kResourceExhausted, std::move(text));
}

}  // namespace crv::api::ratelimit
