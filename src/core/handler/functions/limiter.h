#pragma once

// Bounds the payload-function runs of one application in progress at once, so that one
// application's scripts (each may take its full time limit) cannot hold every worker. A run takes
// a slot first; a refused slot means the message goes on without running the script.
//
//   Result<RunLimiter::Slot> slot = limiter.TryAcquire(app_id);
//   if (!slot.ok()) return emit("up/errors", slot.error());
//   ... run, the slot is given back when it goes ...

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/errors/result.h"

namespace crv::core::handler::functions {

class RunLimiter {
 public:
  static constexpr std::size_t kDefaultMaxRuns = 4;

  explicit RunLimiter(std::size_t max_runs = kDefaultMaxRuns) : max_runs_(max_runs) {}
  RunLimiter(const RunLimiter&) = delete;
  RunLimiter& operator=(const RunLimiter&) = delete;

  // A run's hold on one of its key's slots, given back when it goes. It must not outlive the
  // limiter.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limiter_(other.limiter_), key_(std::move(other.key_)) {
      other.limiter_ = nullptr;
    }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class RunLimiter;
    Slot(RunLimiter* limiter, std::string key) : limiter_(limiter), key_(std::move(key)) {}
    RunLimiter* limiter_;
    std::string key_;
  };

  // A slot for one more run of key, or an unavailable error when max_runs of its runs are in
  // progress. Never blocks beyond a short lock of one shard.
  Result<Slot> TryAcquire(std::string_view key);
  // Runs of key in progress.
  std::size_t InProgress(std::string_view key) const;
  std::size_t max_runs() const { return max_runs_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> runs;
  };
  Shard& ShardOf(std::string_view key) const;
  void Release(const std::string& key);

  const std::size_t max_runs_;
  mutable std::array<Shard, 16> shards_;
};

}  // namespace crv::core::handler::functions
