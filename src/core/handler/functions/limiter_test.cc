/*
 * Checks the bound on runs per key and that a slot's place comes back when the Slot is destroyed.
 * The first test goes step by step on a single thread. The second lets eight threads compete for
 * two slots and records the highest number held at once.
 */
#include "core/handler/functions/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace crv::core::handler::functions {
namespace {

TEST(RunLimiterTest, FourRunsPerApplication) {
  RunLimiter limiter;
  std::vector<RunLimiter::Slot> held;
  for (int i = 0; i < 4; ++i) {
    Result<RunLimiter::Slot> s = limiter.TryAcquire("app");
    ASSERT_TRUE(s.ok());
    held.push_back(std::move(*s));
  }
  Result<RunLimiter::Slot> refused = limiter.TryAcquire("app");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(utils::errors::GetErrType(refused.error()), "unavailable");
  // Another application is not held up.
  EXPECT_TRUE(limiter.TryAcquire("other").ok());
  held.pop_back();
  EXPECT_EQ(limiter.InProgress("app"), 3u);
  EXPECT_TRUE(limiter.TryAcquire("app").ok());
  held.clear();
  EXPECT_EQ(limiter.InProgress("app"), 0u);
}

TEST(RunLimiterTest, NeverMoreThanTheBoundAtOnce) {
  RunLimiter limiter(2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Result<RunLimiter::Slot> s = limiter.TryAcquire("app");
        if (!s.ok()) {
          ++refused;
          continue;
        }
        const int now = ++running;
        int seen = most.load();
        // Raises most to now unless it is already as high; a failed exchange reloads seen.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Must come before s is destroyed: lowered after the release, running could exceed the
        // slots really held.
        --running;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(limiter.InProgress("app"), 0u);
}

}  // namespace
}  // namespace crv::core::handler::functions
