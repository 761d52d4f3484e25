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
  std::unique_lock lock(mu_);
  if (!zero_.wait_for(lock, max, [this] { return count_ == 0; })) {
    return errors::New("Wait timeout expired");
  }
  return Status();
}

}  // namespace crv::utils
