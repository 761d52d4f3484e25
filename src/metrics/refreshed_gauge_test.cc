/*
 * Checks with one counting, one failing and one constant source that only Refresh calls the
 * sources and that writing the collector shows the stored sum.
 */
#include "metrics/refreshed_gauge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "utils/errors/errors.h"

namespace crv::metrics {
namespace {

TEST(RefreshedGaugeTest, AScrapeReadsTheLastRefreshAndAFailingSourceAddsNothing) {
  RefreshedGauge gauge({.Namespace = "crv", .Subsystem = "t", .Name = "things", .Help = "Things."});
  std::atomic<int> calls{0};
  std::uint64_t n = 3;
  gauge.AddSource([&]() -> Result<std::uint64_t> {
    ++calls;
    return n;
  });
  gauge.AddSource([]() -> Result<std::uint64_t> { return utils::errors::New("away"); });
  gauge.AddSource([]() -> Result<std::uint64_t> { return std::uint64_t{4}; });
  EXPECT_EQ(gauge.Value(), 0);
  gauge.Refresh();
  // The scrape below must still show 3 + 4 = 7; only the second Refresh brings 10 + 4 = 14.
  n = 10;
  std::string text;
  gauge.Collector()->Write(text);
  EXPECT_EQ(calls.load(), 1);  // the scrape counted nothing
  EXPECT_NE(text.find("crv_t_things 7\n"), std::string::npos) << text;
  gauge.Refresh();
  EXPECT_EQ(gauge.Value(), 14);
}

}  // namespace
}  // namespace crv::metrics
