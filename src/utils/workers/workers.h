#pragma once

// The process's one pool of threads for blocking work: Redis round trips, script runs, anything
// that must not hold up a gRPC callback thread or the timer service. It is bounded: a counter
// admits at most max_pending tasks at a time (waiting or running), and TrySubmit refuses the next
// one at once instead of blocking or queueing without end, so a caller on a callback thread can
// answer "unavailable" and go on.
//
//   workers::Pool pool;
//   if (Status s = pool.TrySubmit([=] { store.Save(record); }); !s.ok()) return s;
//   // A task serving a call also says how to fail it when it throws:
//   pool.TrySubmit([r] { r.Finish(Handle()); }, [r](const Error& e) { r.Finish(e); });
//
// A task that throws does not end the process: the fault is logged with the place the task was
// submitted from and counted (task_failure.h), and its on-error callback, if any, is called.
//
// Submitting costs about as much as a few uncontended atomic operations: the admitted tasks wait
// in a fixed ring of slots (one per admitted task, so an admitted task always finds one), and a
// sleeping thread is woken only when no idle thread is already looking for work.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>

#include "log/log.h"
#include "utils/errors/result.h"

namespace crv::utils::workers {

// The default thread count: twice the processors of the host (at least 2).
std::size_t DefaultThreads();
// Tasks admitted per thread by default.
inline constexpr std::size_t kPendingPerThread = 64;

struct Options {
  // 0: DefaultThreads().
  std::size_t threads = 0;
  // Tasks admitted and not yet finished; 0: kPendingPerThread per thread.
  std::size_t max_pending = 0;
  // Where a task that threw is logged; null: the process logger.
  log::InterfacePtr logger = nullptr;
};

// Called instead of the rest of a task that threw, on its worker thread, with an internal error.
// The task may have done part of its work (answered, even): what the callback fails must take a
// second answer calmly, as a call's Responder does.
using OnError = std::function<void(const Error&)>;

class Pool {
 public:
  explicit Pool(Options options = {});
  // Stop().
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn on a worker thread, or fails at once with an unavailable error when max_pending
  // tasks are already admitted or the pool is stopped. Never blocks. A refused call counts for a
  // moment too, so at the limit a submit racing it may be refused while a task finishes: the
  // bound errs on the safe side. `where` names the task in the log when it throws.
  Status TrySubmit(std::function<void()> fn,
                   std::source_location where = std::source_location::current()) {
    return TrySubmit(std::move(fn), nullptr, where);
  }
  Status TrySubmit(std::function<void()> fn, OnError on_error,
                   std::source_location where = std::source_location::current());

  // Refuses new tasks, waits until every admitted task has run (the queue is drained, not
  // dropped), and ends the threads. Later calls return at once. Never call it from a task.
  void Stop();

  std::size_t threads() const { return threads_; }
  std::size_t max_pending() const { return max_pending_; }
  // Tasks admitted and not yet finished.
  std::size_t pending() const { return pending_.load(); }
  // Tasks that threw.
  std::size_t failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  struct Impl;
  void Finished();

  const std::size_t threads_;
  const std::size_t max_pending_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> failures_{0};
  const log::InterfacePtr logger_;
  std::unique_ptr<Impl> impl_;
  // Written by every task: on a line of its own, away from what submitters only read.
  alignas(64) std::atomic<std::size_t> pending_{0};
};

}  // namespace crv::utils::workers
