/*
 * Checks data rates by printing and parsing all eighteen combinations, by searching for a rate
 * inside other text, and by converting band entries, where the record must survive an error.
 */
#include "core/types/data_rate.h"

#include <gtest/gtest.h>

namespace crv::core::types {
namespace {

TEST(DataRateTest, EveryRateReadsAndPrintsBack) {
  for (unsigned sf = 7; sf <= 12; ++sf) {
    for (unsigned bw : {125u, 250u, 500u}) {
      std::string text = "SF" + std::to_string(sf) + "BW" + std::to_string(bw);
      auto dr = ParseDataRate(text);
      ASSERT_TRUE(dr.ok()) << text;
      EXPECT_EQ(dr->SpreadingFactor, sf);
      EXPECT_EQ(dr->Bandwidth, bw);
      EXPECT_EQ(dr->String(), text);
    }
  }
}

// Trailing digits are ignored, so "SF10BW1250" gives 125. A failed start must not end the search:
// "SF1SF11BW125" fails at its first "SF" and is found at the second.
TEST(DataRateTest, SearchesTheText) {
  struct Case {
    const char* text;
    unsigned sf, bw;
  } cases[] = {
      {"SF10BW1250", 10, 125},  {"xxSF9BW500yy", 9, 500},  {"SF6BW125 SF8BW250", 8, 250},
      {"SFSF12BW125", 12, 125}, {"SF1SF11BW125", 11, 125},
  };
  for (const auto& c : cases) {
    auto dr = ParseDataRate(c.text);
    ASSERT_TRUE(dr.ok()) << c.text;
    EXPECT_EQ(*dr, (DataRate{c.sf, c.bw})) << c.text;
  }
  for (const char* bad :
       {"SF6BW125", "SF13BW125", "SF7BW200", "sf7bw125", "", "SF7BW12", "SF7 BW125", "SF1BW125"}) {
    auto dr = ParseDataRate(bad);
    ASSERT_FALSE(dr.ok()) << bad;
    EXPECT_EQ(dr.error().message(), "crv/core: Invalid DataRate");
  }
}

TEST(DataRateTest, ConvertKeepsTheRecordOnError) {
  auto lora = ConvertDataRate("LORA", 7, 250);
  EXPECT_TRUE(lora.error.ok());
  EXPECT_EQ(lora.data_rate, (DataRate{7, 250}));

  auto fsk = ConvertDataRate("FSK", 0, 0);
  EXPECT_EQ(fsk.error.message(), "crv/core: FSK can not be converted to a LoRa DataRate");
  EXPECT_EQ(fsk.data_rate, DataRate{});

  // Has the three members that the template overload requires; the extra BitRate shows that other
  // members do no harm.
  struct Entry {
    std::string_view Modulation;
    int SpreadFactor, Bandwidth, BitRate;
  };
  // The modulation is compared with case, so "lora" gives an error although its numbers are kept.
  auto lower = ConvertDataRate(Entry{"lora", 9, 125, 0});
  EXPECT_FALSE(lower.error.ok());
  EXPECT_EQ(lower.data_rate, (DataRate{9, 125}));
}

}  // namespace
}  // namespace crv::core::types
