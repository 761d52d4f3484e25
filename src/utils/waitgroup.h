#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "utils/errors/result.h"

namespace crv::utils {

// A counter of work under way that others can wait for, with a bounded wait.
class WaitGroup {
 public:
  // delta may be negative; the count must not fall below zero.
  void Add(int64_t delta);
  void Done() { Add(-1); }
  void Wait();
  // No error when the count reached zero within max; "Wait timeout expired" otherwise.
  Status WaitForMax(std::chrono::nanoseconds max);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace crv::utils
