#include "api/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/manual_clock.h"
#include "utils/errors/errors.h"

namespace crv::api::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(Registry, BurstThenWaitForTheNextWholePeriod) {
  test::ManualClock clock;
  Registry r(5, seconds(1), clock);
  r.Wait("gw");  // the bucket starts here
  clock.Advance(milliseconds(300));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Wait("gw"), nanoseconds(0)) << i;
  // Sixth and seventh in the same second both wait until one second after the bucket was made.
  EXPECT_EQ(r.Wait("gw"), milliseconds(700));
  clock.Advance(milliseconds(200));
  EXPECT_EQ(r.Wait("gw"), milliseconds(500));
  // The refill of the next period pays the debt of two first: three are left.
  clock.Advance(milliseconds(500));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.Wait("gw"), nanoseconds(0)) << i;
  EXPECT_EQ(r.Wait("gw"), seconds(1));
}

TEST(Registry, LimitKeepsDeepeningTheDebt) {
  test::ManualClock clock;
  Registry r(2, seconds(1), clock);
  EXPECT_FALSE(r.Limit("k"));
  EXPECT_FALSE(r.Limit("k"));
  // A caller that keeps knocking stays limited: each refused call still costs a token.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.Limit("k")) << i;  // debt 4
  EXPECT_EQ(r.Wait("k"), seconds(3));                          // debt 5: three refills away
  clock.Advance(seconds(2));                                   // debt 1
  EXPECT_TRUE(r.Limit("k"));
  clock.Advance(seconds(1));  // debt 2 - 2 = 0: nothing left over
  EXPECT_TRUE(r.Limit("k"));
  clock.Advance(seconds(1));
  EXPECT_FALSE(r.Limit("k"));
}

TEST(Registry, RefillNeverExceedsCapacity) {
  test::ManualClock clock;
  Registry r(3, seconds(1), clock);
  r.Wait("k");
  clock.Advance(std::chrono::hours(24 * 365));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.Limit("k")) << i;
  EXPECT_TRUE(r.Limit("k"));
  // A full bucket idle over several periods must not bank those periods either.
  Registry full(3, seconds(1), clock);
  full.Wait("f");
  full.Wait("f");
  clock.Advance(seconds(5));  // refilled to 3 at once
  full.Wait("f");
  full.Wait("f");
  full.Wait("f");
  EXPECT_EQ(full.Wait("f"), seconds(1));
}

TEST(Registry, WaitMaxDurationRefusalCostsNothing) {
  test::ManualClock clock;
  Registry r(1, seconds(1), clock);
  EXPECT_EQ(r.WaitMaxDuration("k", milliseconds(500)), std::make_pair(nanoseconds(0), true));
  clock.Advance(milliseconds(400));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.WaitMaxDuration("k", milliseconds(500)), std::make_pair(nanoseconds(0), false));
  }
  clock.Advance(milliseconds(200));  // 400 ms to the next period
  EXPECT_EQ(r.WaitMaxDuration("k", milliseconds(500)),
            std::make_pair(nanoseconds(milliseconds(400)), true));
  // That one was taken: the next is 1.4 s away.
  EXPECT_EQ(r.WaitMaxDuration("k", seconds(1)), std::make_pair(nanoseconds(0), false));
  EXPECT_EQ(r.Wait("k"), milliseconds(1400));
}

TEST(Reserve, GivesTheWaitOrTheRefusalWithCode8) {
  test::ManualClock clock;
  Registry r(1, seconds(1), clock);
  EXPECT_EQ(*Reserve(r, "client", "a\"b", milliseconds(500)), nanoseconds(0));
  clock.Advance(milliseconds(600));
  EXPECT_EQ(*Reserve(r, "client", "a\"b", milliseconds(500)), milliseconds(400));
  auto refused = Reserve(r, "client", "a\"b", milliseconds(500));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status_code(), utils::errors::Code::kResourceExhausted);
  EXPECT_EQ(refused.error().status_message(), R"(Rate limit for client "a\"b" reached)");
}

TEST(Registry, KeysAreIndependent) {
  test::ManualClock clock;
  Registry r(1, seconds(1), clock);
  EXPECT_FALSE(r.Limit("a"));
  EXPECT_TRUE(r.Limit("a"));
  EXPECT_FALSE(r.Limit("b"));
  EXPECT_FALSE(r.Limit(""));
}

TEST(Registry, ConcurrentFirstUseGivesOneBurst) {
  test::ManualClock clock;  // time stands still: only the first burst can pass
  for (int round = 0; round < 20; ++round) {
    Registry r(5, seconds(1), clock);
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

// The reading of the clock that the calling thread's last take used.
thread_local steady_clock::time_point last_reading;

// The host's clock, telling each caller which reading its take used.
class RecordingClock final : public utils::clock::Clock {
 public:
  utils::clock::SteadyTime Now() const override {
    const auto t = steady_clock::now();
    std::call_once(first_, [&] { start_ = t; });
    return last_reading = t;
  }
  utils::clock::WallTime Wall() const override { return std::chrono::system_clock::now(); }
  // The first reading: the bucket's creation.
  steady_clock::time_point start() const { return start_; }

 private:
  mutable std::once_flag first_;
  mutable steady_clock::time_point start_;
};

TEST(Registry, ConcurrentTakesOnAMovingClockAdmitAtMostTheRatePerPeriod) {
  // Real threads on the real clock, called as the management services call it: sixteen callers of
  // one key at 5 per period, each sleeping the wait it was granted and knocking again at once when
  // refused. The clock tells each caller which reading its take used, so that every admitted token
  // can be put into the period it was booked for: now plus its wait.
  constexpr int64_t kRate = 5;
  constexpr milliseconds kPer(100);
  constexpr milliseconds kMaxWait(50);
  RecordingClock clock;
  Registry r(kRate, kPer, clock);
  std::mutex mu;
  std::map<int64_t, int> admitted;  // period since the bucket's creation -> tokens booked into it
  auto book = [&](nanoseconds wait) {
    const int64_t period = (last_reading + wait - clock.start()) / kPer;
    std::lock_guard lock(mu);
    ++admitted[period];
  };
  auto first = r.WaitMaxDuration("mgmt", kMaxWait);  // makes the bucket on this thread
  ASSERT_TRUE(first.second);
  book(first.first);
  const auto deadline = clock.start() + 15 * kPer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (steady_clock::now() < deadline) {
        auto [wait, ok] = r.WaitMaxDuration("mgmt", kMaxWait);
        if (!ok) continue;
        EXPECT_GE(wait, nanoseconds(0));
        EXPECT_LE(wait, kMaxWait);
        book(wait);
        std::this_thread::sleep_for(wait);
      }
    });
  }
  for (auto& t : threads) t.join();
  int total = 0;
  for (auto [period, n] : admitted) {
    EXPECT_LE(n, kRate) << "period " << period;
    total += n;
  }
  // The callers were not starved either: most of the fifteen periods handed out their whole rate (a
  // loaded machine may leave a few short).
  EXPECT_GE(total, 10 * kRate);
}

TEST(Registry, LongPeriodDebtSaturatesInsteadOfOverflowing) {
  // One token a year: the wait of the n-th call past the burst is n years, and from the 293rd on
  // that is more than the count of a nanosecond duration holds. The wait then stays at the largest
  // duration; it never wraps to a negative wait that would let the caller through.
  test::ManualClock clock;
  constexpr nanoseconds kYear = std::chrono::hours(24 * 365);
  Registry r(1, kYear, clock);
  const int64_t representable = nanoseconds::max() / kYear;  // 292 years
  ASSERT_EQ(representable, 292);
  for (int64_t i = 0; i < 1000; ++i) {
    const nanoseconds want = i <= representable ? i * kYear : nanoseconds::max();
    ASSERT_EQ(r.Wait("k"), want) << i;
  }
  // Deep in debt the caller stays limited, whatever wait it would accept short of forever.
  EXPECT_TRUE(r.Limit("k"));
  EXPECT_EQ(r.WaitMaxDuration("k", kYear * 100), std::make_pair(nanoseconds(0), false));
  EXPECT_EQ(r.WaitMaxDuration("k", nanoseconds::max()), std::make_pair(nanoseconds::max(), true));
  // A year later one refill has paid one token of the debt: still limited.
  clock.Advance(kYear);
  EXPECT_EQ(r.Wait("k"), nanoseconds::max());
  EXPECT_EQ(r.WaitMaxDuration("k", nanoseconds::max() - nanoseconds(1)),
            std::make_pair(nanoseconds(0), false));
}

}  // namespace
}  // namespace crv::api::ratelimit
