/*
 * Counts the runs in progress per key, in shards that each have their own lock. TryAcquire never
 * waits: it hands out a Slot or an error, and the Slot's destructor gives the run back through
 * Release.
 */
#include "core/handler/functions/limiter.h"

#include <fmt/format.h>

namespace crv::core::handler::functions {

RunLimiter::Slot::~Slot() {
  if (limiter_ != nullptr) limiter_->Release(key_);
}

RunLimiter::Shard& RunLimiter::ShardOf(std::string_view key) const {
  // A key maps to the same shard on every call, so Release finds the count that TryAcquire raised.
  return shards_[Hash{}(key) % shards_.size()];
}

Result<RunLimiter::Slot> RunLimiter::TryAcquire(std::string_view key) {
  Shard& s = ShardOf(key);
  {
    std::lock_guard lock(s.mu);
    auto it = s.runs.find(key);
    if (it == s.runs.end()) it = s.runs.emplace(std::string(key), 0).first;
    if (it->second >= max_runs_) {
      // Only possible with a limit of 0, where the entry just added would otherwise stay for good.
      if (it->second == 0) s.runs.erase(it);
      return utils::errors::NewErrUnavailable(
          fmt::format("{} payload function runs of this application already in progress",
                      max_runs_));
    }
    ++it->second;
  }
  return Slot(this, std::string(key));
}

void RunLimiter::Release(const std::string& key) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.runs.find(key);
  if (it == s.runs.end()) return;
  // Idle keys are removed, so the map does not grow with every application ever seen.
  if (--it->second == 0) s.runs.erase(it);
}

std::size_t RunLimiter::InProgress(std::string_view key) const {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.runs.find(key);
  return it == s.runs.end() ? 0 : it->second;
}

}  // namespace crv::core::handler::functions
