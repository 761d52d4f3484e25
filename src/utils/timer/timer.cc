#include "utils/timer/timer.h"

#include <asio.hpp>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "utils/workers/task_failure.h"

namespace crv::utils::timer {

using clock::SteadyTime;

// A timer's life: pending -> running -> pending again (periodic) or done; pending or running
// (periodic) -> cancelled. Whoever moves it out of pending owns the next step, so a cancel that
// wins never lets the callback start, and the callback never starts twice at once.
struct Timer::State {
  enum Phase : int { kPending, kRunning, kDone, kCancelled };

  State(std::function<void()> f, std::chrono::nanoseconds p, std::weak_ptr<Service::Impl> o,
        std::source_location w)
      : fn(std::move(f)), period(p), owner(std::move(o)), where(w) {}

  std::atomic<int> phase{kPending};
  std::function<void()> fn;
  const std::chrono::nanoseconds period;  // zero: once
  const std::weak_ptr<Service::Impl> owner;
  const std::source_location where;
  // On the real clock, the Asio timer that waits for this one; read and written on the service
  // thread only.
  asio::steady_timer* waiting = nullptr;

  // Moves pending to running; false when the timer was cancelled.
  bool Start() {
    int p = kPending;
    return phase.compare_exchange_strong(p, kRunning);
  }
  // After a run: true when a periodic timer goes on.
  bool Again() {
    if (period.count() == 0) {
      phase.store(kDone);
      return false;
    }
    int p = kRunning;
    return phase.compare_exchange_strong(p, kPending);
  }
};

namespace {

SteadyTime Plus(SteadyTime t, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return t;
  if (d >= SteadyTime::max() - t) return SteadyTime::max();
  return t + d;
}

struct Entry {
  SteadyTime due;
  std::uint64_t seq;  // keeps timers of one due time in the order they were set
  std::shared_ptr<Timer::State> state;
  bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

}  // namespace

struct Service::Impl final : clock::Watcher {
  Impl(clock::Clock& c, log::InterfacePtr l)
      : clock(c), logger(std::move(l)), work(asio::make_work_guard(io)) {}

  clock::Clock& clock;
  const log::InterfacePtr logger;
  std::atomic<std::size_t> failures{0};
  bool manual = false;

  // The real clock.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  // The manual clock: the due timers, cancelled ones taken out lazily.
  mutable std::mutex mu;
  mutable std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  std::uint64_t next_seq = 0;

  Timer Schedule(const std::shared_ptr<Impl>& self, std::chrono::nanoseconds d,
                 std::chrono::nanoseconds period, std::function<void()> fn,
                 std::source_location where);
  // Runs a timer's callback; a fault in it is reported, not passed on.
  void Run(Timer::State& s);

  // Real clock, on the service thread.
  void Wait(std::shared_ptr<Timer::State> s, std::shared_ptr<asio::steady_timer> t);
  void Fired(const std::shared_ptr<Timer::State>& s, const std::shared_ptr<asio::steady_timer>& t,
             const asio::error_code& ec);

  // Manual clock.
  void Push(SteadyTime due, std::shared_ptr<Timer::State> s) {
    std::lock_guard lock(mu);
    queue.push(Entry{due, next_seq++, std::move(s)});
  }
  void DropCancelled() const {
    while (!queue.empty() && queue.top().state->phase.load() == Timer::State::kCancelled) {
      queue.pop();
    }
  }
  SteadyTime NextDue() const override {
    std::lock_guard lock(mu);
    DropCancelled();
    return queue.empty() ? SteadyTime::max() : queue.top().due;
  }
  void Moved(SteadyTime now) override;
};

Timer Service::Impl::Schedule(const std::shared_ptr<Impl>& self, std::chrono::nanoseconds d,
                              std::chrono::nanoseconds period, std::function<void()> fn,
                              std::source_location where) {
  auto s = std::make_shared<Timer::State>(std::move(fn), period, self, where);
  if (manual) {
    Push(Plus(clock.Now(), d), s);
    return Timer(std::move(s));
  }
  const auto due = Plus(std::chrono::steady_clock::now(), d);
  // Asio timers are not safe to touch from two threads: each lives on the service thread.
  asio::post(io, [this, s, due] {
    if (s->phase.load() != Timer::State::kPending) return;
    Wait(s, std::make_shared<asio::steady_timer>(io, due));
  });
  return Timer(std::move(s));
}

void Service::Impl::Run(Timer::State& s) {
  try {
    s.fn();
  } catch (...) {
    failures.fetch_add(1, std::memory_order_relaxed);
    (void)workers::TaskFailed("timers", s.where, logger.get());
  }
}

void Service::Impl::Wait(std::shared_ptr<Timer::State> s, std::shared_ptr<asio::steady_timer> t) {
  s->waiting = t.get();
  asio::steady_timer& timer = *t;
  timer.async_wait(
      [this, s = std::move(s), t = std::move(t)](const asio::error_code& ec) { Fired(s, t, ec); });
}

void Service::Impl::Fired(const std::shared_ptr<Timer::State>& s,
                          const std::shared_ptr<asio::steady_timer>& t,
                          const asio::error_code& ec) {
  s->waiting = nullptr;
  if (ec || !s->Start()) return;
  Run(*s);
  if (!s->Again()) return;
  const auto now = std::chrono::steady_clock::now();
  auto next = Plus(t->expiry(), s->period);
  if (next <= now) next = Plus(now, s->period);
  t->expires_at(next);
  Wait(s, t);
}

void Service::Impl::Moved(SteadyTime now) {
  for (;;) {
    Entry e;
    {
      std::lock_guard lock(mu);
      DropCancelled();
      if (queue.empty() || queue.top().due > now) return;
      e = queue.top();
      queue.pop();
    }
    if (!e.state->Start()) continue;
    Run(*e.state);
    if (e.state->Again()) {
      auto next = Plus(e.due, e.state->period);
      if (next <= now) next = Plus(now, e.state->period);
      Push(next, std::move(e.state));
    }
  }
}

bool Timer::Cancel() {
  if (!state_) return false;
  int p = state_->phase.load();
  for (;;) {
    const bool stoppable =
        p == State::kPending || (p == State::kRunning && state_->period.count() != 0);
    if (!stoppable) return false;
    if (state_->phase.compare_exchange_weak(p, State::kCancelled)) break;
  }
  // Let go of the Asio timer now rather than at its due time.
  if (auto owner = state_->owner.lock(); owner && !owner->manual) {
    asio::post(owner->io, [s = state_] {
      if (s->waiting) s->waiting->cancel();
    });
  }
  return true;
}

Service::Service(clock::Clock& clock, log::InterfacePtr logger)
    : impl_(std::make_shared<Impl>(clock, std::move(logger))) {
  impl_->manual = clock.Watch(*impl_);
  if (!impl_->manual) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  }
}

Service::~Service() {
  if (impl_->manual) {
    impl_->clock.Unwatch(*impl_);
    return;
  }
  assert(std::this_thread::get_id() != impl_->thread.get_id());
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

Timer Service::After(std::chrono::nanoseconds d, std::function<void()> fn,
                     std::source_location where) {
  return impl_->Schedule(impl_, d, std::chrono::nanoseconds::zero(), std::move(fn), where);
}

Timer Service::Every(std::chrono::nanoseconds period, std::function<void()> fn,
                     std::source_location where) {
  period = std::max(period, std::chrono::nanoseconds(1));
  return impl_->Schedule(impl_, period, period, std::move(fn), where);
}

clock::Clock& Service::clock() const { return impl_->clock; }

std::size_t Service::failures() const { return impl_->failures.load(std::memory_order_relaxed); }

}  // namespace crv::utils::timer
