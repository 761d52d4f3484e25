#pragma once

// The process's one pool of threads for blocking work: Redis round trips, script runs, anything
// that must not hold up a gRPC callback thread or the timer service. It is bounded: a counter in
// front of Asio's thread pool admits at most max_pending tasks at a time (waiting or running), and
// TrySubmit refuses the next one at once instead of blocking or queueing without end, so a caller
// on a callback thread can answer "unavailable" and go on.
//
//   workers::Pool pool;
//   if (Status s = pool.TrySubmit([=] { store.Save(record); }); !s.ok()) return s;

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "utils/errors/result.h"

namespace crv::utils::workers {

struct Options {
  // 0: twice the processors of the host (at least 2).
  std::size_t threads = 0;
  // Tasks admitted and not yet finished; 0: 64 per thread.
  std::size_t max_pending = 0;
};

class Pool {
 public:
  explicit Pool(Options options = {});
  // Stop().
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn on a worker thread, or fails at once with an unavailable error when max_pending
  // tasks are already admitted or the pool is stopped. Never blocks. fn must not throw. A refused
  // call counts for a moment too, so at the limit a submit racing it may be refused while a task
  // finishes: the bound errs on the safe side.
  Status TrySubmit(std::function<void()> fn);

  // Refuses new tasks, waits until every admitted task has run (the queue is drained, not
  // dropped), and ends the threads. Later calls return at once. Never call it from a task.
  void Stop();

  std::size_t threads() const { return threads_; }
  std::size_t max_pending() const { return max_pending_; }
  // Tasks admitted and not yet finished.
  std::size_t pending() const { return pending_.load(); }

 private:
  struct Impl;
  void Finished();

  const std::size_t threads_;
  const std::size_t max_pending_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> stopped_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv::utils::workers
