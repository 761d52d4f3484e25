#include "utils/tracker.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "utils/errors/errors.h"

namespace crv::utils {

// Shared with the work itself: a timer callback that fired as Close ran may still look here after
// the tracker went.
struct Tracker::State {
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  std::size_t running = 0;  // tasks and timers not yet done
  std::uint64_t next = 0;
  struct Pending {
    timer::Timer timer;
    std::function<void()> cancelled;
  };
  std::map<std::uint64_t, Pending> pending;

  void Done() {
    std::lock_guard l(mu);
    if (--running == 0) idle.notify_all();
  }
};

Error ShuttingDown() { return errors::NewErrUnavailable("shutting down"); }

Tracker::Tracker() : state_(std::make_shared<State>()) {}

Tracker::~Tracker() { Close(); }

Status Tracker::Submit(workers::Pool& pool, std::function<void()> fn, workers::OnError on_error,
                       std::source_location where) {
  {
    std::lock_guard l(state_->mu);
    if (state_->closed) return ShuttingDown();
    ++state_->running;
  }
  Status s = pool.TrySubmit(
      [state = state_, fn = std::move(fn)] {
        // Counted out even when fn throws, or Close would wait for ever.
        struct Done {
          State* state;
          ~Done() { state->Done(); }
        } done{state.get()};
        fn();
      },
      std::move(on_error), where);
  if (!s.ok()) state_->Done();
  return s;
}

void Tracker::After(timer::Service& timers, std::chrono::nanoseconds d, std::function<void()> fn,
                    std::function<void()> cancelled) {
  std::uint64_t id = 0;
  bool closed = false;
  {
    std::lock_guard l(state_->mu);
    closed = state_->closed;
    if (!closed) {
      id = state_->next++;
      ++state_->running;
      state_->pending.emplace(id, State::Pending{{}, std::move(cancelled)});
    }
  }
  if (closed) {
    if (cancelled) cancelled();
    return;
  }

  timer::Timer t = timers.After(d, [state = state_, id, fn = std::move(fn)] {
    {
      std::lock_guard l(state->mu);
      // Close took it first and answered for it.
      if (state->pending.erase(id) == 0) return;
    }
    fn();
    state->Done();
  });
  std::lock_guard l(state_->mu);
  if (auto it = state_->pending.find(id); it != state_->pending.end()) {
    it->second.timer = t;
  } else {
    t.Cancel();  // fired already, or Close took it
  }
}

void Tracker::Close() {
  std::vector<State::Pending> taken;
  {
    std::lock_guard l(state_->mu);
    state_->closed = true;
    for (auto& [id, p] : state_->pending) taken.push_back(std::move(p));
    state_->pending.clear();
  }
  for (State::Pending& p : taken) {
    p.timer.Cancel();
    if (p.cancelled) p.cancelled();
    state_->Done();
  }
  std::unique_lock l(state_->mu);
  state_->idle.wait(l, [&] { return state_->running == 0; });
}

}  // namespace crv::utils
