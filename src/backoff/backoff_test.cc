/*
 * Tests the delay at retry 0, the bounds of the random spread, and the clamping at zero and at the
 * largest duration. The overload that takes r makes the ends exact, while the random one is only
 * sampled against its range.
 */
#include "backoff/backoff.h"

#include <gtest/gtest.h>

namespace crv::backoff {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Backoff, RetryZeroIsExactlyBaseDelay) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(DefaultConfig.Backoff(0), seconds(1));
  EXPECT_EQ(DefaultConfig.Backoff(0, 0.0), seconds(1));
}

TEST(Backoff, DefaultsStayWithinTheirSpread) {
  struct Case {
    int64_t n;
    nanoseconds lo, hi;
  };
  // For n = 2 the delay is 1 s × 1.6 × 1.6 = 2.56 s, and ±20 % gives 2.048 s to 3.072 s.
  const Case cases[] = {
      {1, milliseconds(1280), milliseconds(1920)},
      {2, milliseconds(2048), milliseconds(3072)},
      {11, seconds(96), seconds(144)},  // capped from here on
      {40, seconds(96), seconds(144)},
      {-1, milliseconds(800), milliseconds(1200)},  // negative: base with spread
      {-40, milliseconds(800), milliseconds(1200)},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      const nanoseconds d = DefaultConfig.Backoff(c.n);
      EXPECT_GE(d, c.lo) << c.n;
      EXPECT_LE(d, c.hi) << c.n;
    }
    // The ends of the spread, pinned.
    EXPECT_EQ(DefaultConfig.Backoff(c.n, 0.0), c.lo) << c.n;
    EXPECT_LE(DefaultConfig.Backoff(c.n, 0.999999999), c.hi) << c.n;
  }
  // 1.6^10 s, just below the cap, with no spread at r = 0.5.
  EXPECT_NEAR(DefaultConfig.Backoff(10, 0.5).count(), 109951162776.0, 2.0);
}

TEST(Backoff, NeverNegative) {
  const Config wild{seconds(10), seconds(1), 2, 3};  // spread above 100 %
  // 2 s × (1 + 3 × -1) is -4 s, which becomes zero.
  EXPECT_EQ(wild.Backoff(1, 0.0), nanoseconds(0));
  EXPECT_EQ(wild.Backoff(1, 0.5), seconds(2));
}

TEST(Backoff, LargestDelayWithJitterStaysInRange) {
  const Config huge{nanoseconds::max(), seconds(1), 2, 0.2};
  // The cap is 2^63 as a double, and r = 1 lifts it by 1.2, past the 64-bit count.
  EXPECT_EQ(huge.Backoff(100, 1.0), nanoseconds::max());
}

}  // namespace
}  // namespace crv::backoff
