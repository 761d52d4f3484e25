#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/band/frequency_plan.h"

namespace crv::core::band {
namespace {

FrequencyPlan Plan(const char* name) {
  auto p = Build(name, FixedConfig{});
  EXPECT_TRUE(p.ok()) << name;
  return *p;
}

TEST(ADRSettingsTest, StepsDataRateThenPower) {
  struct Case {
    const char* plan;
    const char* dr;
    int power;
    float snr, margin;
    const char* want_dr;
    int want_power;
  } cases[] = {
      {"EU_863_870", "SF12BW125", 14, 5, 15, "SF9BW125", 14},
      {"EU_863_870", "SF7BW125", 14, 20, 15, "SF7BW125", 2},
      {"EU_863_870", "SF7BW125", 2, -10, 15, "SF7BW125", 14},
      // From off the step grid every due step is taken: the last one ends below the minimum.
      {"EU_863_870", "SF7BW125", 13, 20, 15, "SF7BW125", 2},
      {"US_902_928", "SF10BW125", 20, 0, 15, "SF10BW125", 20},
      // Up to the highest ADR rate, the rest into power.
      {"EU_863_870", "SF12BW125", 14, 30, 0, "SF7BW125", 2},
      {"US_902_928", "SF10BW125", 20, 30, 0, "SF7BW125", 10},
      // Above the highest ADR rate it stays; the power still drops.
      {"EU_863_870", "SF7BW250", 14, 10, 0, "SF7BW250", 2},
      // No floor for SF9 at 500 kHz: a link margin of 0, so a positive margin raises the power.
      {"US_902_928", "SF9BW500", 10, 30, 6, "SF9BW500", 16},
      // The floor is looked up by the exact text: around it, the link margin is 0.
      {"EU_863_870", "xSF12BW125", 14, 5, 3, "SF12BW125", 14},
      {"EU_863_870", "xSF12BW125", 14, 5, -3, "SF11BW125", 14},
      // Outside the range ends inside it, even without a step.
      {"EU_863_870", "SF9BW125", 0, 2.5, 15, "SF9BW125", 2},
      {"EU_863_870", "SF9BW125", 30, 2.5, 15, "SF9BW125", 14},
      // A negative margin never lowers the data rate.
      {"AS_923", "SF9BW125", 2, -30, 15, "SF9BW125", 14},
      // Power in whole steps from where it started.
      {"AS_923", "SF8BW125", 13, -10, 3, "SF8BW125", 14},
      {"AS_923", "SF8BW125", 13, 3, 0, "SF7BW125", 5},
  };
  for (const auto& c : cases) {
    auto got = Plan(c.plan).ADRSettings(c.dr, c.power, c.snr, c.margin);
    SCOPED_TRACE(std::string(c.plan) + " " + c.dr + " " + std::to_string(c.snr));
    ASSERT_TRUE(got.error.ok()) << got.error.message();
    EXPECT_EQ(got.DataRate, c.want_dr);
    EXPECT_EQ(got.TXPower, c.want_power);
  }
}

TEST(ADRSettingsTest, Failures) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* plan;
    const char* dr;
    float snr, margin;
    const char* error;  // empty: only that it fails
  } cases[] = {
      {"CN_779_787", "SF7BW125", 10, 0, "ADR Unavailable"},
      {"EU_433", "SF7BW125", 10, 0, "ADR Unavailable"},
      {"CN_470_510", "SF7BW125", 10, 0, "ADR Unavailable"},
      {"IN_865_867", "SF7BW125", 10, 0, "ADR Unavailable"},
      {"EU_863_870", "SF7BW", 10, 0, "crv/core: Invalid DataRate"},
      {"EU_863_870", "SF8BW500", 10, 0, "lorawan/band: the given data-rate does not exist"},
      {"EU_863_870", "SF7BW125", kNaN, 0, ""},
      {"EU_863_870", "SF7BW125", 10, kInf, ""},
      {"EU_863_870", "SF7BW125", -kInf, 0, ""},
      {"EU_863_870", "SF7BW125", 3e38f, -3e38f, ""},
      {"EU_863_870", "SF7BW125", 1e10f, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = Plan(c.plan).ADRSettings(c.dr, 14, c.snr, c.margin);
    SCOPED_TRACE(std::string(c.plan) + " " + c.dr + " " + std::to_string(c.snr));
    ASSERT_FALSE(got.error.ok());
    if (*c.error) {
      EXPECT_EQ(got.error.message(), c.error);
    }
    EXPECT_EQ(got.DataRate, c.dr);
    EXPECT_EQ(got.TXPower, 14);
  }
  // The largest step count that fits still ends inside the limits.
  auto big = Plan("EU_863_870").ADRSettings("SF12BW125", 14, 1e9f, 0);
  ASSERT_TRUE(big.error.ok());
  EXPECT_EQ(big.DataRate, "SF7BW125");
  EXPECT_EQ(big.TXPower, 2);
}

TEST(ADRLookupTest, Indexes) {
  auto us = Plan("US_902_928");
  auto au = Plan("AU_915_928");
  auto eu = Plan("EU_863_870");
  EXPECT_EQ(*us.GetTxPowerIndexFor(0), 11);
  ASSERT_FALSE(us.GetTxPowerIndexFor(15).ok());
  EXPECT_EQ(us.GetTxPowerIndexFor(15).error().message(),
            "core/band: the given tx-power does not exist");
  EXPECT_EQ(*us.GetDataRateIndexFor("SF8BW500"), 4);
  EXPECT_EQ(*au.GetDataRateIndexFor("SF8BW500"), 6);
  EXPECT_EQ(*eu.GetDataRateStringForIndex(6), "SF7BW250");
  auto fsk = eu.GetDataRateStringForIndex(7);
  ASSERT_FALSE(fsk.ok());
  EXPECT_EQ(fsk.error().message(), "crv/core: FSK can not be converted to a LoRa DataRate");
  auto empty = us.GetDataRateStringForIndex(5);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "crv/core:  can not be converted to a LoRa DataRate");
  EXPECT_FALSE(eu.GetDataRateStringForIndex(8).ok());
  EXPECT_FALSE(eu.GetDataRateStringForIndex(-1).ok());
}

}  // namespace
}  // namespace crv::core::band
