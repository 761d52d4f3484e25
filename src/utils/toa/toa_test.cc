#include "utils/toa/toa.h"

#include <gtest/gtest.h>

namespace crv::utils::toa {
namespace {

TEST(ComputeLoRaTest, MatchesTheFormula) {
  struct Case {
    std::uint64_t size;
    const char* dr;
    const char* cr;
    std::int64_t ns;
  } cases[] = {
      {10, "SF7BW125", "4/5", 41'216'000},
      {0, "SF7BW125", "4/5", 25'856'000},
      {51, "SF12BW125", "4/5", 2'465'792'000},
      {13, "SF12BW125", "4/5", 1'155'072'000},
      {10, "SF11BW125", "4/5", 577'536'000},
      // No low data-rate optimisation above 125 kHz.
      {10, "SF11BW250", "4/5", 247'808'000},
      // The payload bracket rounds up to 0: only the fixed symbols remain, whatever the rate.
      {0, "SF12BW125", "4/5", 663'552'000},
      {0, "SF12BW125", "4/8", 663'552'000},
      {10, "SF7BW125", "4/8", 53'504'000},
      {20, "SF9BW500", "4/6", 51'456'000},
  };
  for (const auto& c : cases) {
    auto got = ComputeLoRa(c.size, c.dr, c.cr);
    ASSERT_TRUE(got.ok()) << c.dr << " " << c.size;
    EXPECT_EQ(got->count(), c.ns) << c.dr << " " << c.cr << " " << c.size;
  }
}

TEST(ComputeLoRaTest, RejectsBadInput) {
  // The coding rate is checked first, so a bad data rate does not hide it.
  for (const char* cr : {"4/9", "4/5 ", "", "4/4", "5/5", "4-5"}) {
    auto got = ComputeLoRa(10, "SF6BW125", cr);
    ASSERT_FALSE(got.ok()) << cr;
    EXPECT_EQ(got.error().message(), "Invalid Codr") << cr;
  }
  auto got = ComputeLoRa(10, "SF6BW125", "4/5");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "crv/core: Invalid DataRate");
  // A size no radio frame has must not overflow the duration.
  EXPECT_FALSE(ComputeLoRa(~std::uint64_t{0}, "SF12BW125", "4/8").ok());
}

}  // namespace
}  // namespace crv::utils::toa
