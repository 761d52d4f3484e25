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

TEST(WaitGroup, WaitForMaxWithTheLargestTimeoutWaits) {
  // nanoseconds::max() added to the current time overflows: the wait must not take the sum for a
  // deadline already past and give up at once. Half of it still fits beside the current time.
  using std::chrono::nanoseconds;
  for (auto huge :
       {nanoseconds::max(), nanoseconds::max() - nanoseconds(1), nanoseconds::max() / 2}) {
    WaitGroup g;
    g.Add(1);
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
      std::this_thread::sleep_for(milliseconds(50));
      g.Done();
    });
    const Status s = g.WaitForMax(huge);
    worker.join();
    EXPECT_TRUE(s.ok()) << huge.count() << ": " << s.error().message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50)) << huge.count();
  }
}

}  // namespace
}  // namespace crv::utils
