#include "utils/waitgroup.h"

#include <cassert>

namespace crv::utils {

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  assert(count_ >= 0);
  if (count_ <= 0) {
    count_ = 0;
    zero_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

Status WaitGroup::WaitForMax(std::chrono::nanoseconds max) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  const auto zero = [this] { return count_ == 0; };
  const auto now = Clock::now();
  // A time-out that reaches past the end of the clock's range never expires: added to the current
  // time, as wait_for does, it would overflow into a deadline already past.
  if (max >= Clock::time_point::max() - now) {
    zero_.wait(lock, zero);
    return Status();
  }
  if (!zero_.wait_until(lock, now + max, zero)) return errors::New("Wait timeout expired");
  return Status();
}

}  // namespace crv::utils
