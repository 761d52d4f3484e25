#pragma once

// The one clock that code which measures, waits or schedules takes: steady time for limits,
// windows and deadlines, wall time for stamps that people read (log entries, records, index
// dates). Production passes SystemClock(); tests pass the manual clock of the test library, which
// moves only when told and tells its watchers (the timer service) when it does, so that timings
// are tested without sleeping.

#include <chrono>

namespace crv::utils::clock {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Hears of a clock that moves only when told, such as a timer service that fires what is due.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The earliest steady time the watcher waits for; SteadyTime::max() when none. A move across
  // it stops there first, so that what is due sees the time it was due at.
  virtual SteadyTime NextDue() const = 0;
  // The clock now reads now. Called without the clock's locks held: the watcher may read the
  // clock and watch or unwatch.
  virtual void Moved(SteadyTime now) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Never goes back.
  virtual SteadyTime Now() const = 0;
  // May jump either way when the host's clock is set.
  virtual WallTime Wall() const = 0;

  // A clock that moves only when told registers w, calls it on every move until Unwatch, and
  // returns true. A clock that runs by itself returns false and never calls w: whoever waits on
  // it waits for real.
  virtual bool Watch(Watcher& w) {
    (void)w;
    return false;
  }
  virtual void Unwatch(Watcher& w) { (void)w; }
};

// The host's clocks. It holds no state, so one instance serves every caller and thread.
Clock& SystemClock();

}  // namespace crv::utils::clock
