#pragma once

// The one timer service of a process: deduplication windows, schedules, ticks, back-off waits and
// stable timers are callbacks on it, not sleeping threads.
//
//   timer::Service timers(clock);
//   timer::Timer t = timers.After(200ms, [&] { FlushWindow(); });
//   ...
//   if (t.Cancel()) ...  // the window will not flush
//
// On a clock that runs by itself (SystemClock()) one thread of the service runs every callback,
// in the order of their due times, on Asio's steady timers. On a clock that moves only when told
// (the test library's manual clock) the service has no thread: each move of the clock fires what
// it passes, in order and at the time each was due, on the thread that moves the clock, before
// the move returns. Either way callbacks run one at a time, so they must be short and must not
// block: blocking work goes to the worker pool. A callback that throws does not end the process:
// the fault is logged with the place the timer was set and counted (workers/task_failure.h), and
// a periodic timer keeps its schedule.

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>

#include "log/log.h"
#include "utils/clock/clock.h"

namespace crv::utils::timer {

// A scheduled callback. Copies name the same timer; dropping every copy does not cancel it.
class Timer {
 public:
  Timer() = default;

  // After Cancel returns, the callback will not start again. True when this call stopped a run
  // that had not started: a one-shot timer before it fired, or the further runs of a periodic
  // one. False when a one-shot timer has already started, when the timer was cancelled before,
  // and for an empty handle. It never waits for a run under way, so a callback may cancel its
  // own timer, and a caller may hold locks that the callback takes.
  bool Cancel();

  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend class Service;
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Service {
 public:
  // The clock must outlive the service. A callback that throws is logged on logger (null: the
  // process logger).
  explicit Service(clock::Clock& clock, log::InterfacePtr logger = nullptr);
  // Timers not yet due are dropped; a callback under way finishes first. Never call it from a
  // callback of this service.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs fn once, d from now (at once for d <= 0). `where` names the timer in the log when fn
  // throws.
  Timer After(std::chrono::nanoseconds d, std::function<void()> fn,
              std::source_location where = std::source_location::current());
  // Runs fn every period, first one period from now. Due times stay a whole period apart; a run
  // that comes late does not pile up the runs it missed. A period below 1 ns counts as 1 ns.
  Timer Every(std::chrono::nanoseconds period, std::function<void()> fn,
              std::source_location where = std::source_location::current());

  clock::Clock& clock() const;
  // Callbacks that threw.
  std::size_t failures() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace crv::utils::timer
