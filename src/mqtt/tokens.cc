/*
 * Completes an operation through state that every copy of a token shares under one mutex. Finish
 * records the first result, wakes the waiters and runs the callbacks that OnComplete queued; once
 * done is set, OnComplete runs its callback itself. Both release the mutex before calling out, so
 * a callback can use the same token without deadlock.
 */
#include "mqtt/tokens.h"

namespace crv::mqtt {

Token Token::Done(Status result) {
  Token t = Pending();
  t.Finish(std::move(result));
  return t;
}

Token Token::Pending() { return Token(std::make_shared<State>()); }

Status Token::Error() const {
  std::lock_guard lock(state_->mu);
  return state_->result;
}

bool Token::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
  return true;
}

bool Token::WaitTimeout(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

bool Token::Finished() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void Token::OnComplete(std::function<void(const Status&)> fn) const {
  Status result;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
    result = state_->result;
  }
  fn(result);
}

void Token::Finish(Status result) const {
  std::vector<std::function<void(const Status&)>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    state_->result = result;
    // Taken under the same lock that sets done: a callback is either in this batch or finds done
    // set, so none is lost or run twice.
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& fn : callbacks) fn(result);
}

}  // namespace crv::mqtt
