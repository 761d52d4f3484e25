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
  // The clock now reads now. From here the watcher may read, move, watch and unwatch the clock.
  virtual void Moved(SteadyTime now) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Never goes back.
  virtual SteadyTime Now() const = 0;
  // May jump either way when the host's clock is set.
  virtual WallTime Wall() const = 0;

  // A clock that moves only when told registers the watcher, tells it of every move until
  // Unwatch, and returns true. A clock that runs by itself returns false and never calls the
  // watcher: whoever waits on it waits for real.
  virtual bool Watch(Watcher&) { return false; }
  virtual void Unwatch(Watcher&) {}
};

// The host's clocks. It holds no state, so one instance serves every caller and thread.
Clock& SystemClock();

}  // namespace crv::utils::clock
