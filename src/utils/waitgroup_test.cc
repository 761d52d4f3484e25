#include "utils/waitgroup.h"

#include <gtest/gtest.h>

#include <thread>

namespace crv::utils {
namespace {

using std::chrono::milliseconds;

TEST(WaitGroup, WaitForMax) {
  WaitGroup idle;
  EXPECT_TRUE(idle.WaitForMax(milliseconds(0)).ok());

  WaitGroup stuck;
  stuck.Add(1);
  const auto start = std::chrono::steady_clock::now();
  const Status s = stuck.WaitForMax(milliseconds(30));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Wait timeout expired");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));

  WaitGroup busy;
  busy.Add(2);
  std::thread worker([&] {
    busy.Done();
    busy.Done();
  });
  EXPECT_TRUE(busy.WaitForMax(std::chrono::seconds(10)).ok());
  worker.join();
  busy.Wait();  // already zero: returns at once
}

}  // namespace
}  // namespace crv::utils
