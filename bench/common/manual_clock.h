#pragma once

// A clock that moves only when the benchmark moves it, so that a timer service on it fires the
// deduplication windows at the batch's end and never in between. Reading it takes no lock, as
// reading the system's clock takes none: many threads read it at once.

#include <atomic>
#include <cstdint>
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
  std::mutex mu_;  // guards watchers_
  std::recursive_mutex advance_mu_;
  // Nanoseconds since the epochs of the two clocks.
  std::atomic<std::int64_t> steady_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
  std::atomic<std::int64_t> wall_{
      std::chrono::nanoseconds(std::chrono::seconds(1596801600)).count()};
  std::vector<utils::clock::Watcher*> watchers_;
};

}  // namespace crv::bench
