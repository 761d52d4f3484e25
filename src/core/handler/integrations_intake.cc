/*
 * Passes received downlinks to the worker pool, with no more than bound of them submitted at a
 * time. Offer blocks its caller until the pool takes the task or Close is called. Offers, tasks
 * and Close meet in one State, under its mutex and condition variable.
 */
#include "core/handler/integrations_intake.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace crv::core::handler {

namespace {
// How soon a refused submit is tried again when none of the intake's own tasks ends first (the
// pool is full of other work).
constexpr std::chrono::milliseconds kRefusedRetry{5};
}  // namespace

// Shared with each task, so it lives until the last one has counted itself out. A bound of 0
// becomes 1, as otherwise no offer could pass.
struct DownlinkIntake::State {
  State(Enqueue e, std::size_t b) : enqueue(std::move(e)), bound(b == 0 ? 1 : b) {}

  const Enqueue enqueue;
  const std::size_t bound;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t in_flight = 0;
  std::size_t waiting = 0;
  bool closed = false;

  void Finished() {
    std::lock_guard lock(mu);
    --in_flight;
    cv.notify_all();
  }
};

DownlinkIntake::DownlinkIntake(utils::workers::Pool& pool, log::InterfacePtr logger,
                               Enqueue enqueue, std::size_t bound)
    : pool_(pool),
      log_(logger ? std::move(logger) : log::Default()),
      state_(std::make_shared<State>(std::move(enqueue), bound)) {}

DownlinkIntake::~DownlinkIntake() { Close(); }

void DownlinkIntake::Offer(types::DownlinkMessage msg) {
  auto task = [state = state_, msg]() mutable {
    // Counted out also when the queueing throws.
    struct Out {
      State& s;
      ~Out() { s.Finished(); }
    } out{*state};
    (void)state->enqueue(std::move(msg));
  };
  State& s = *state_;
  std::unique_lock lock(s.mu);
  ++s.waiting;
  bool refused = false;
  while (true) {
    // After a refusal a slot is usually free, so the untimed wait would return at once and the
    // loop would spin.
    if (refused) {
      s.cv.wait_for(lock, kRefusedRetry);
    } else {
      s.cv.wait(lock, [&] { return s.closed || s.in_flight < s.bound; });
    }
    if (s.closed) break;
    if (s.in_flight >= s.bound) {
      refused = false;
      continue;
    }
    // The slot is taken before the mutex is released, so that concurrent offers cannot exceed the
    // bound.
    ++s.in_flight;
    lock.unlock();
    Status submitted = pool_.TrySubmit(task);
    lock.lock();
    if (submitted.ok()) {
      --s.waiting;
      s.cv.notify_all();
      return;
    }
    // A refused task never reaches Finished, so its slot is given back here.
    --s.in_flight;
    s.cv.notify_all();
    refused = true;
  }
  --s.waiting;
  s.cv.notify_all();
  lock.unlock();
  log_->WithFields({{"AppID", msg.AppID}, {"DevID", msg.DevID}})
      ->Warn("Dropped downlink: the handler is shutting down");
}

// Must not be called from within enqueue: the running task counts in in_flight, so the wait would
// never end.
void DownlinkIntake::Close() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] { return state_->in_flight == 0 && state_->waiting == 0; });
}

std::size_t DownlinkIntake::in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

std::size_t DownlinkIntake::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

}  // namespace crv::core::handler
