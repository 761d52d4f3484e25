#pragma once

// The clock of tests: it stands still until the test moves it. Both times move together; a move
// stops at each watcher's due time on the way, so that a timer service on this clock fires its
// timers in order, each at the time it was due. Safe to read, move and watch from any thread.

#include <chrono>
#include <mutex>
#include <vector>

#include "utils/clock/clock.h"

namespace crv::test {

class ManualClock final : public utils::clock::Clock {
 public:
  using SteadyTime = utils::clock::SteadyTime;
  using WallTime = utils::clock::WallTime;
  using Watcher = utils::clock::Watcher;

  // Steady time starts 1000 hours after its epoch, so that no reading is a zero by chance.
  static constexpr SteadyTime kSteadyStart = SteadyTime(std::chrono::hours(1000));
  // 2020-08-07T12:00:00Z.
  static constexpr WallTime kWallStart = WallTime(std::chrono::seconds(1596801600));

  ManualClock() : ManualClock(kWallStart) {}
  explicit ManualClock(WallTime wall, SteadyTime steady = kSteadyStart)
      : steady_(steady), wall_(wall) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime Now() const override;
  WallTime Wall() const override;

  // Moves both times forward by d, stopping first at every due time of a watcher on the way;
  // every watcher hears of each stop and of the end. Advance(0) fires what is already due. A
  // negative d throws std::invalid_argument: steady time never goes back. May be called from a
  // watcher.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall time alone, as when the host's clock is set; watchers do not hear of it.
  void SetWall(WallTime t);

  bool Watch(Watcher& w) override;
  // After it returns, w hears of no more moves; it waits for a move under way on another thread,
  // so call it without holding a lock that w's Moved takes.
  void Unwatch(Watcher& w) override;

 private:
  bool Watching(const Watcher* w) const;

  std::recursive_mutex advance_mu_;  // one move at a time; watchers may move or unwatch within
  mutable std::mutex mu_;            // guards the times and the watchers
  SteadyTime steady_;
  WallTime wall_;
  std::vector<Watcher*> watchers_;
};

}  // namespace crv::test
