#pragma once

// A clock that moves only when the benchmark moves it, so that a timer service on it fires the
// deduplication windows at the batch's end and never in between.

#include <mutex>
#include <vector>

#include "utils/clock/clock.h"

namespace crv::bench {

class ManualClock final : public utils::clock::Clock {
 public:
  utils::clock::SteadyTime Now() const override;
  utils::clock::WallTime Wall() const override;
  // Moves both times forward and tells every watcher once.
  void Advance(std::chrono::nanoseconds d);
  bool Watch(utils::clock::Watcher& w) override;
  void Unwatch(utils::clock::Watcher& w) override;

 private:
  mutable std::mutex mu_;
  std::recursive_mutex advance_mu_;
  utils::clock::SteadyTime steady_{std::chrono::hours(1000)};
  utils::clock::WallTime wall_{std::chrono::seconds(1596801600)};
  std::vector<utils::clock::Watcher*> watchers_;
};

}  // namespace crv::bench
