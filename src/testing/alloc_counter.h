#pragma once

// Counts the heap allocations the current thread makes, for tests of code that must not
// allocate (a hot path, a link that is switched off). Works with and without AddressSanitizer.
//
//   crv::test::ThreadAllocations allocs;
//   link->Handle(...);
//   EXPECT_EQ(allocs.count(), 0u);

#include <cstdint>

namespace crv::test {

class ThreadAllocations {
 public:
  ThreadAllocations();
  // Allocations made by this thread since construction.
  std::uint64_t count() const;

 private:
  std::uint64_t start_;
};

}  // namespace crv::test
