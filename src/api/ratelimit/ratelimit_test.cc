#include "api/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace crv::api::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

struct ManualClock {
  steady_clock::time_point now = steady_clock::time_point() + seconds(1000);
  Clock Fn() {
    return [this] { return now; };
  }
};

TEST(Registry, BurstThenWaitForTheNextWholePeriod) {
  ManualClock clock;
  Registry r(5, seconds(1), clock.Fn());
  r.Wait("gw");  // the bucket starts here
  clock.now += milliseconds(300);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Wait("gw"), nanoseconds(0)) << i;
  // Sixth and seventh in the same second both wait until one second after the bucket was made.
  EXPECT_EQ(r.Wait("gw"), milliseconds(700));
  clock.now += milliseconds(200);
  EXPECT_EQ(r.Wait("gw"), milliseconds(500));
  // The refill of the next period pays the debt of two first: three are left.
  clock.now += milliseconds(500);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.Wait("gw"), nanoseconds(0)) << i;
  EXPECT_EQ(r.Wait("gw"), seconds(1));
}

TEST(Registry, LimitKeepsDeepeningTheDebt) {
  ManualClock clock;
  Registry r(2, seconds(1), clock.Fn());
  EXPECT_FALSE(r.Limit("k"));
  EXPECT_FALSE(r.Limit("k"));
  // A caller that keeps knocking stays limited: each refused call still costs a token.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.Limit("k")) << i;  // debt 4
  EXPECT_EQ(r.Wait("k"), seconds(3));                          // debt 5: three refills away
  clock.now += seconds(2);                                     // debt 1
  EXPECT_TRUE(r.Limit("k"));
  clock.now += seconds(1);  // debt 2 - 2 = 0: nothing left over
  EXPECT_TRUE(r.Limit("k"));
  clock.now += seconds(1);
  EXPECT_FALSE(r.Limit("k"));
}

TEST(Registry, RefillNeverExceedsCapacity) {
  ManualClock clock;
  Registry r(3, seconds(1), clock.Fn());
  r.Wait("k");
  clock.now += std::chrono::hours(24 * 365);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.Limit("k")) << i;
  EXPECT_TRUE(r.Limit("k"));
  // A full bucket idle over several periods must not bank those periods either.
  Registry full(3, seconds(1), clock.Fn());
  full.Wait("f");
  full.Wait("f");
  clock.now += seconds(5);  // refilled to 3 at once
  full.Wait("f");
  full.Wait("f");
  full.Wait("f");
  EXPECT_EQ(full.Wait("f"), seconds(1));
}

TEST(Registry, WaitMaxDurationRefusalCostsNothing) {
  ManualClock clock;
  Registry r(1, seconds(1), clock.Fn());
  EXPECT_EQ(r.WaitMaxDuration("k", milliseconds(500)), std::make_pair(nanoseconds(0), true));
  clock.now += milliseconds(400);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.WaitMaxDuration("k", milliseconds(500)), std::make_pair(nanoseconds(0), false));
  }
  clock.now += milliseconds(200);  // 400 ms to the next period
  EXPECT_EQ(r.WaitMaxDuration("k", milliseconds(500)),
            std::make_pair(nanoseconds(milliseconds(400)), true));
  // That one was taken: the next is 1.4 s away.
  EXPECT_EQ(r.WaitMaxDuration("k", seconds(1)), std::make_pair(nanoseconds(0), false));
  EXPECT_EQ(r.Wait("k"), milliseconds(1400));
}

TEST(Registry, KeysAreIndependent) {
  ManualClock clock;
  Registry r(1, seconds(1), clock.Fn());
  EXPECT_FALSE(r.Limit("a"));
  EXPECT_TRUE(r.Limit("a"));
  EXPECT_FALSE(r.Limit("b"));
  EXPECT_FALSE(r.Limit(""));
}

TEST(Registry, ConcurrentFirstUseGivesOneBurst) {
  ManualClock clock;  // time stands still: only the first burst can pass
  for (int round = 0; round < 20; ++round) {
    Registry r(5, seconds(1), clock.Fn());
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) passed += r.Wait("new-key").count() == 0;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 5) << round;
  }
}

}  // namespace
}  // namespace crv::api::ratelimit
