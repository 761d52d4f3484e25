#include "utils/workers/workers.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/workers/task_failure.h"

namespace crv::utils::workers {

std::size_t DefaultThreads() {
  return std::max<std::size_t>(2, 2 * std::thread::hardware_concurrency());
}

namespace {

std::size_t Threads(const Options& o) { return o.threads > 0 ? o.threads : DefaultThreads(); }

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How long an idle thread looks for work before it sleeps, and how many look at once: a burst of
// short tasks then costs no wake-up per task, and an idle pool no more than one spinning core.
// One is enough: where many processes share the cores (a whole network on one host), a second
// spinning thread per pool took the cores the work needed (a fifth of the routers' time).
constexpr int kSpins = 500;
constexpr int kMaxSpinning = 1;

struct Task {
  std::function<void()> fn;
  OnError on_error;
  std::source_location where;
};

}  // namespace

// The admitted tasks in a ring of slots (a bounded multi-producer, multi-consumer queue after
// D. Vyukov). A slot's sequence number says whose turn it is: pos when the submitter of position
// pos may fill it, pos + 1 when it holds that task, pos + capacity once taken. The ring has at
// least max_pending slots and a task is admitted before it takes a position, so a submitter never
// finds its slot held by a task still waiting; at most it waits for a worker that is moving the
// previous task out.
//
// Threads that look for work count as spinning, and so does a sleeper being woken; one that finds
// no work for a while sleeps on the condition variable. A submitter wakes a sleeper only when no
// thread is spinning, and the last spinning thread to take a task wakes the next one, so a stream
// of tasks finds a thread looking (the submitter makes no system call) and tasks that block still
// get a thread each. Both sides change their own count and then read the other's in one
// sequentially consistent order, so one of them always sees the other: no task waits on sleepers.
struct Pool::Impl {
  // A line of its own each: a worker taking one task and a submitter filling the next do not
  // fight over a line.
  struct alignas(64) Slot {
    std::atomic<std::size_t> seq;
    Task task;
  };

  Impl(Pool& p, std::size_t capacity)
      : pool(p), mask(capacity - 1), slots(std::make_unique<Slot[]>(capacity)) {
    for (std::size_t i = 0; i < capacity; ++i) slots[i].seq.store(i, std::memory_order_relaxed);
  }

  void Push(Task&& t);
  bool Pop(Task& t);
  // A position taken, filled or not yet: the check before sleeping.
  bool HasWork() const {
    return tail.load(std::memory_order_seq_cst) != head.load(std::memory_order_seq_cst);
  }
  // A task ready at the head: what spinning threads watch, reading no line that submitters
  // write but the slot they fill.
  bool Ready() const {
    const std::size_t pos = head.load(std::memory_order_relaxed);
    return slots[pos & mask].seq.load(std::memory_order_acquire) == pos + 1;
  }
  void WakeOne();
  // False when the pool ends.
  bool Sleep();
  void Run();
  void Execute(Task& t);

  Pool& pool;
  const std::size_t mask;
  std::unique_ptr<Slot[]> slots;
  alignas(64) std::atomic<std::size_t> tail{0};  // the next position to fill
  alignas(64) std::atomic<std::size_t> head{0};  // the next position to take
  alignas(64) std::atomic<int> spinning{0};
  std::atomic<int> sleepers{0};

  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;  // threads in cv.wait; under mu
  int tokens = 0;   // wake-ups not yet taken, at most waiting; under mu
  bool ending = false;
  std::vector<std::thread> threads;
  std::once_flag joined;
};

void Pool::Impl::Push(Task&& t) {
  const std::size_t pos = tail.fetch_add(1, std::memory_order_seq_cst);
  Slot& s = slots[pos & mask];
  while (s.seq.load(std::memory_order_acquire) != pos) Pause();
  s.task = std::move(t);
  s.seq.store(pos + 1, std::memory_order_seq_cst);
  if (spinning.load(std::memory_order_seq_cst) == 0) WakeOne();
}

bool Pool::Impl::Pop(Task& t) {
  std::size_t pos = head.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = slots[pos & mask];
    const std::size_t seq = s.seq.load(std::memory_order_acquire);
    const auto ahead = static_cast<std::ptrdiff_t>(seq - (pos + 1));
    if (ahead == 0) {
      if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        t = std::move(s.task);
        s.seq.store(pos + mask + 1, std::memory_order_release);
        return true;
      }
    } else if (ahead < 0) {
      return false;  // empty, or its submitter is still filling it (it wakes a thread after)
    } else {
      pos = head.load(std::memory_order_relaxed);
    }
  }
}

void Pool::Impl::WakeOne() {
  if (sleepers.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard l(mu);
  if (tokens < waiting) {
    ++tokens;
    spinning.fetch_add(1, std::memory_order_seq_cst);  // for the thread it wakes
    cv.notify_one();
  }
}

bool Pool::Impl::Sleep() {
  std::unique_lock l(mu);
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  spinning.fetch_sub(1, std::memory_order_seq_cst);
  bool woken = false;
  if (!ending && !HasWork()) {
    ++waiting;
    cv.wait(l, [&] { return tokens > 0 || ending; });
    --waiting;
    if (tokens > 0) {
      --tokens;
      woken = true;  // counted as spinning by its waker
    }
  }
  if (!woken) spinning.fetch_add(1, std::memory_order_seq_cst);
  sleepers.fetch_sub(1, std::memory_order_seq_cst);
  return !ending;
}

void Pool::Impl::Run() {
  spinning.fetch_add(1, std::memory_order_seq_cst);
  Task t;
  for (;;) {
    if (Pop(t)) {
      if (spinning.fetch_sub(1, std::memory_order_seq_cst) == 1) WakeOne();
      // Tasks back to back leave the count alone: the one it woke looks for work meanwhile.
      do {
        Execute(t);
      } while (Pop(t));
      spinning.fetch_add(1, std::memory_order_seq_cst);
      continue;
    }
    if (spinning.load(std::memory_order_relaxed) <= kMaxSpinning) {
      for (int i = 0; i < kSpins && !Ready(); ++i) Pause();
      if (Ready()) continue;
    }
    if (!Sleep()) return;
  }
}

void Pool::Impl::Execute(Task& t) {
  try {
    t.fn();
  } catch (...) {
    pool.failures_.fetch_add(1, std::memory_order_relaxed);
    Error err = TaskFailed("workers", t.where, pool.logger_.get());
    if (t.on_error) {
      try {
        t.on_error(err);
      } catch (...) {
        (void)TaskFailed("workers", t.where, pool.logger_.get());
      }
    }
  }
  // What the task holds goes before it counts as finished: Stop returning means it is gone.
  t = Task();
  pool.Finished();
}

Pool::Pool(Options options)
    : threads_(Threads(options)),
      max_pending_(options.max_pending > 0 ? options.max_pending : kPendingPerThread * threads_),
      logger_(std::move(options.logger)),
      impl_(std::make_unique<Impl>(*this, std::bit_ceil(max_pending_))) {
  impl_->threads.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->Run(); });
  }
}

Pool::~Pool() { Stop(); }

void Pool::Finished() {
  // Stop waits for the count to reach zero.
  if (pending_.fetch_sub(1) == 1 && stopped_.load()) pending_.notify_all();
}

Status Pool::TrySubmit(std::function<void()> fn, OnError on_error, std::source_location where) {
  // Admit first, then look at stopped_: with Stop setting stopped_ before it reads the count,
  // either Stop waits for this task or this call sees the pool stopped (both sequentially
  // consistent), so no admitted task is queued for threads that are gone.
  // The refusals are made once: a full queue is when submitting must stay cheapest.
  static const Error full = errors::NewErrUnavailable("the worker queue is full");
  static const Error stopped = errors::NewErrUnavailable("the worker pool is stopped");
  // A full queue is refused on a read: submitters that keep trying then leave the count to the
  // threads that lower it.
  if (pending_.load(std::memory_order_relaxed) >= max_pending_) return full;
  if (pending_.fetch_add(1) >= max_pending_) {
    Finished();
    return full;
  }
  if (stopped_.load()) {
    Finished();
    return stopped;
  }
  impl_->Push(Task{std::move(fn), std::move(on_error), where});
  return Status();
}

void Pool::Stop() {
  stopped_.store(true);
  for (std::size_t n = pending_.load(); n != 0; n = pending_.load()) pending_.wait(n);
  std::call_once(impl_->joined, [this] {
    {
      std::lock_guard l(impl_->mu);
      impl_->ending = true;
    }
    impl_->cv.notify_all();
    for (std::thread& t : impl_->threads) t.join();
  });
}

}  // namespace crv::utils::workers
