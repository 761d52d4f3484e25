/*
 * Drives the meters with a clock moved by hand, so that each tick falls at a known time, and
 * compares the rates with values worked out from the decay formula. The histogram tests use fixed
 * seeds, and one test marks from several threads at once.
 */
#include "metrics/meter/meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "testing/manual_clock.h"

namespace crv::metrics::meter {
namespace {

using namespace std::chrono_literals;

TEST(Meter, RatesFollowTicks) {
  test::ManualClock c;
  Meter m(c);
  m.Mark(2);
  m.Mark();
  c.Advance(4s);
  // 3 events in the first 5 s make 0.6 per second, but at 4 s no boundary has been reached, so
  // just the count shows them.
  auto s = m.Read();
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.rate1, 0);  // no tick yet
  c.Advance(1s);          // first tick: the averages take the interval's rate
  s = m.Read();
  EXPECT_DOUBLE_EQ(s.rate1, 0.6);
  EXPECT_DOUBLE_EQ(s.rate5, 0.6);
  EXPECT_DOUBLE_EQ(s.rate15, 0.6);
  EXPECT_DOUBLE_EQ(s.rate_mean, 0.6);
  c.Advance(60s);  // twelve quiet ticks: the one-minute average falls by 1/e
  s = m.Read();
  EXPECT_NEAR(s.rate1, 0.6 / std::exp(1.0), 1e-12);
  EXPECT_NEAR(s.rate5, 0.6 / std::exp(0.2), 1e-12);
  EXPECT_NEAR(s.rate15, 0.6 / std::exp(1.0 / 15), 1e-12);
}

TEST(Meter, EventsAfterATickBoundaryCountInTheNextInterval) {
  test::ManualClock c;
  Meter m(c);
  c.Advance(4900ms);
  m.Mark();
  c.Advance(200ms);  // past the boundary; nobody has ticked yet
  // At 5.1 s this call ticks first and closes the first interval with 1 event, 0.2 per second. The
  // 9 fall into the second, at 1.8 per second.
  m.Mark(9);
  EXPECT_DOUBLE_EQ(m.Read().rate1, 0.2);
  c.Advance(5s);
  EXPECT_NEAR(m.Read().rate1, 0.2 + EWMA::Alpha(1) * (1.8 - 0.2), 1e-12);
}

TEST(Meter, ManyQuietTicksAtOnceEqualSingleTicks) {
  EWMA a = EWMA::FiveMinutes(), b = EWMA::FiveMinutes();
  a.Update(50);
  b.Update(50);
  a.Tick();
  b.Tick();
  // The 7 pending events belong to the first of the 100 ticks alone; the other 99 only decay.
  a.Update(7);
  b.Update(7);
  a.TickN(100);
  for (int i = 0; i < 100; ++i) b.Tick();
  EXPECT_NEAR(a.Rate(), b.Rate(), 1e-12);
  EXPECT_GT(a.Rate(), 0);
}

TEST(Meter, ConcurrentMarks) {
  Meter m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) m.Mark();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Read().count, 80000);
}

TEST(Histogram, Percentiles) {
  Histogram h(512, 1);
  EXPECT_EQ(h.Read().Percentile(0.5), 0);
  for (int v = 1; v <= 100; ++v) h.Update(v);
  auto s = h.Read();
  const double qs[] = {0.001, 0.01, 0.5, 0.99, 1};
  // Ranks are q * 101: 0.101 is below 1 and gives the minimum, 50.5 and 99.99 are interpolated,
  // and 101 is past the end and gives the maximum.
  EXPECT_EQ(s.Percentiles(qs), (std::vector<double>{1, 1.01, 50.5, 99.99, 100}));
  EXPECT_EQ(s.Min(), 1);
  EXPECT_EQ(s.Max(), 100);
  EXPECT_DOUBLE_EQ(s.Mean(), 50.5);
}

TEST(Histogram, SampleIsBoundedAndUniform) {
  // The median of 512 uniform draws strays by about 2200 (one standard deviation), so the
  // tolerance of 8000 below leaves ample room.
  Histogram h(512, 7);
  for (int v = 0; v < 100000; ++v) h.Update(v);
  auto s = h.Read();
  EXPECT_EQ(s.count, 100000);
  ASSERT_EQ(s.sorted.size(), 512u);
  // A uniform sample of 0..99999 has its median near 50000 (a sample of the first 512 would not).
  EXPECT_NEAR(s.Percentile(0.5), 50000, 8000);
}

}  // namespace
}  // namespace crv::metrics::meter
