#pragma once

// The work that one owner put on the process's shared worker pool and timer service, so that the
// owner's Shutdown can end it before the owner's members go: the pool and the timers outlive any
// owner, and their tasks would otherwise run on freed memory.
//
//   utils::Tracker tracker_;  // declared last: it goes first, and waits
//   CRV_RETURN_IF_ERROR(tracker_.Submit(pool_, [this] { Handle(); }));
//   tracker_.After(timers_, wait, [this] { Retry(); }, [r] { r.Finish(ShuttingDown()); });
//   ...
//   tracker_.Close();  // in Shutdown, after the server stopped taking calls

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>

#include "utils/errors/result.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace crv::utils {

class Tracker {
 public:
  Tracker();
  // Close().
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // fn on the pool, counted until it returns or throws; unavailable when closed or when the pool
  // refuses. on_error is the pool's: it hears a task that threw.
  Status Submit(workers::Pool& pool, std::function<void()> fn, workers::OnError on_error = nullptr,
                std::source_location where = std::source_location::current());
  // fn on the timer service after d, counted until it returns. When Close comes first, fn never
  // runs and cancelled runs instead, on Close's thread (or at once when already closed), so that
  // whoever waits for fn is answered.
  void After(timer::Service& timers, std::chrono::nanoseconds d, std::function<void()> fn,
             std::function<void()> cancelled);
  // Refuses new work, cancels the timers that have not fired and waits for the tasks and timer
  // callbacks under way. Later calls return at once. Never call it from tracked work.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The error of work refused or cancelled by Close.
Error ShuttingDown();

}  // namespace crv::utils
