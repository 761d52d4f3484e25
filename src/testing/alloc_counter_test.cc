#include "testing/alloc_counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace crv::test {
namespace {

TEST(ThreadAllocationsTest, CountsThisThreadOnly) {
  ThreadAllocations allocs;
  EXPECT_EQ(allocs.count(), 0u);
  auto p = std::make_unique<std::string>(100, 'x');
  EXPECT_EQ(allocs.count(), 2u);
  std::thread([] { auto q = std::make_unique<int>(1); }).join();
  // The thread's own allocations do not count; starting it may allocate here.
  const auto after_thread = allocs.count();
  auto r = std::make_unique<int>(2);
  EXPECT_EQ(allocs.count(), after_thread + 1);
}

}  // namespace
}  // namespace crv::test
