/*
 * Compares each band that GetConfig builds with a hand-written row of expected values, then tests
 * the RX1 rules, the lookups and the LinkADRReq rules. The rows keep their tables as short
 * strings, which small parsers turn into the vectors that are compared with the band's spans.
 * Position carries meaning throughout: the place of an entry is its data rate, TX power index or
 * channel number, so empty slots and empty rows are written out. The later tests take bands from
 * GetConfig and change only their own copies.
 */
#include "lorawan/band/band.h"

#include <gtest/gtest.h>

#include <sstream>

namespace crv::lorawan::band {
namespace {

// The tables below are written out by hand from the regional parameters, independently of the
// code's own tables.

std::vector<std::string> Words(const std::string& s) {
  // Stream extraction skips any run of spaces, so joined string literals may have a space at their
  // seam without producing an empty word. An empty string gives no words.
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "SF12/125", "FSK" (50 kbit/s) or "-" (empty slot).
std::vector<DataRate> DataRatesOf(const std::string& s) {
  std::vector<DataRate> out;
  for (const auto& w : Words(s)) {
    if (w == "-") {
      // The empty slot still takes up an index, so the rates after it keep their numbers.
      out.push_back(DataRate{});
    } else if (w == "FSK") {
      out.push_back(DataRate{"FSK", 0, 0, 50000});
    } else {
      int sf = 0, bw = 0;
      // sscanf returns how many numbers it read; anything but 2 means a typing error in the table,
      // reported with the word itself.
      EXPECT_EQ(std::sscanf(w.c_str(), "SF%d/%d", &sf, &bw), 2) << w;
      out.push_back(DataRate{"LORA", sf, bw, 0});
    }
  }
  return out;
}

// "59/51" ...
std::vector<MaxPayloadSize> PayloadsOf(const std::string& s) {
  std::vector<MaxPayloadSize> out;
  for (const auto& w : Words(s)) {
    int m = 0, n = 0;
    EXPECT_EQ(std::sscanf(w.c_str(), "%d/%d", &m, &n), 2) << w;
    out.push_back(MaxPayloadSize{m, n});
  }
  return out;
}

// Negative entries work too, as in the TX powers "10 7 4 1 -2 -5".
std::vector<int> IntsOf(const std::string& s) {
  std::vector<int> out;
  for (const auto& w : Words(s)) out.push_back(std::stoi(w));
  return out;
}

// Rows separated by "|"; an empty row stays empty.
std::vector<std::vector<int>> TableOf(const std::string& s) {
  std::vector<std::vector<int>> out;
  std::istringstream in(s);
  // getline returns an empty string between two adjacent bars, which keeps the row numbers right:
  // "a||b" is row 0, an empty row 1 and row 2. A bar at the very end would not add a row.
  for (std::string row; std::getline(in, row, '|');) out.push_back(IntsOf(row));
  return out;
}

// An expected channel; its number is its place in the vector.
struct ChannelRow {
  std::int64_t frequency;
  std::vector<int> data_rates;
};

// Gives all the listed frequencies the same data rates, in the order given.
std::vector<ChannelRow> ChannelsOf(std::vector<std::int64_t> freqs, std::vector<int> drs) {
  std::vector<ChannelRow> out;
  for (auto f : freqs) out.push_back({f, drs});
  return out;
}

// One band's expected values. The strings are in the formats of the parsers above and are parsed
// where they are compared. Payload limits come twice, once for each value of the repeater flag.
struct BandRow {
  std::string name;
  int default_tx_power;
  bool cflist;
  std::int64_t rx2_frequency;
  int rx2_data_rate;
  std::string tx_power;
  std::string data_rates;
  std::string payload;
  std::string payload_repeater;
  std::vector<ChannelRow> uplink;
  std::vector<ChannelRow> downlink;
  std::string rx1;  // empty: the band has a rule instead of a table
};

const std::string kEUPayload = "59/51 59/51 59/51 123/115 250/242 250/242 250/242 250/242";
// Differs from the limits above only from data rate 4 on, where 250/242 becomes 230/222.
const std::string kEUPayloadRepeater = "59/51 59/51 59/51 123/115 230/222 230/222 230/222 230/222";
const std::string kEURates = "SF12/125 SF11/125 SF10/125 SF9/125 SF8/125 SF7/125 SF7/250 FSK";
// Each cell is the data rate less the offset, but not below 0: data rate 7 with offset 5 gives 2,
// and data rate 1 with offset 4 gives 0.
const std::string kEURX1 =
    "0 0 0 0 0 0|1 0 0 0 0 0|2 1 0 0 0 0|3 2 1 0 0 0|4 3 2 1 0 0|5 4 3 2 1 0|6 5 4 3 2 1|"
    "7 6 5 4 3 2";
// The first six rows of the table above, for bands whose data rates end at 5.
const std::string kSixRowRX1 =
    "0 0 0 0 0 0|1 0 0 0 0 0|2 1 0 0 0 0|3 2 1 0 0 0|4 3 2 1 0 0|5 4 3 2 1 0";
const std::vector<int> kDR0to5 = {0, 1, 2, 3, 4, 5};

// Channels at equal distances: 64 from 902'300'000 in steps of 200'000 end at 902'300'000 + 63 *
// 200'000 = 914'900'000.
std::vector<ChannelRow> Stepped(int count, std::int64_t base, std::int64_t step,
                                std::vector<int> drs) {
  std::vector<ChannelRow> out;
  for (int n = 0; n < count; ++n) out.push_back({base + step * n, drs});
  return out;
}

// The order of the arguments decides the numbering: 64 narrow channels joined with 8 wide ones
// give 0 to 63 and 64 to 71.
std::vector<ChannelRow> Join(std::vector<ChannelRow> a, const std::vector<ChannelRow>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row per band name. Some cells look like slips but are expected as written: CN_779_787 keeps
// 250/242 at data rate 6 with the repeater flag while its neighbours drop to 230/222, and
// CN_470_510 and KR_920_923 have the same limits with and without it. Empty RX1 rows stand for
// unused data rates, such as 6 in IN_865_867 and 5 to 7 in US_902_928.
std::vector<BandRow> Rows() {
  auto same = [](std::vector<std::int64_t> f) { return ChannelsOf(f, kDR0to5); };
  return {
      {"AS_923", 14, true, 923'200'000, 2, "14 12 10 8 6 4", kEURates, kEUPayload,
       kEUPayloadRepeater, same({923'200'000, 923'400'000}), same({923'200'000, 923'400'000}), ""},
      {"AU_915_928", 20, false, 923'300'000, 8, "30 28 26 24 22 20 18 16 14 12 10 0 0 0 0 0",
       "SF12/125 SF11/125 SF10/125 SF9/125 SF8/125 SF7/125 SF8/500 - SF12/500 SF11/500 SF10/500 "
       "SF9/500 SF8/500 SF7/500 - -",
       "59/51 59/51 59/51 123/115 250/242 250/242 250/242 0/0 61/53 137/129 250/242 250/242 "
       "250/242 250/242 0/0 0/0",
       "59/51 59/51 59/51 123/115 230/222 230/222 230/222 0/0 41/33 117/109 230/222 230/222 "
       "230/222 230/222 0/0 0/0",
       Join(Stepped(64, 915'200'000, 200'000, kDR0to5), Stepped(8, 915'900'000, 1'600'000, {6})),
       Stepped(8, 923'300'000, 600'000, {8, 9, 10, 11, 12, 13}),
       "8 8 8 8 8 8|9 8 8 8 8 8|10 9 8 8 8 8|11 10 9 8 8 8|12 11 10 9 8 8|13 12 11 10 9 8|"
       "13 13 12 11 10 9"},
      {"CN_470_510", 14, false, 505'300'000, 0, "17 16 14 12 10 7 5 2 0 0 0 0 0 0 0 0",
       "SF12/125 SF11/125 SF10/125 SF9/125 SF8/125 SF7/125 - - - - - - - - - -",
       "59/51 59/51 59/51 123/115 230/222 230/222 0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0",
       "59/51 59/51 59/51 123/115 230/222 230/222 0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0",
       Stepped(96, 470'300'000, 200'000, kDR0to5), Stepped(48, 500'300'000, 200'000, kDR0to5),
       kSixRowRX1},
      {"CN_779_787", 10, true, 786'000'000, 0, "10 7 4 1 -2 -5", kEURates, kEUPayload,
       "59/51 59/51 59/51 123/115 230/222 230/222 250/242 230/222",
       same({779'500'000, 779'700'000, 779'900'000}), same({779'500'000, 779'700'000, 779'900'000}),
       kEURX1},
      {"EU_433", 10, true, 434'665'000, 0, "10 7 4 1 -2 -5", kEURates, kEUPayload,
       kEUPayloadRepeater, same({433'175'000, 433'375'000, 433'575'000}),
       same({433'175'000, 433'375'000, 433'575'000}), kEURX1},
      {"EU_863_870", 14, true, 869'525'000, 0, "20 14 11 8 5 2", kEURates, kEUPayload,
       kEUPayloadRepeater, same({868'100'000, 868'300'000, 868'500'000}),
       same({868'100'000, 868'300'000, 868'500'000}), kEURX1},
      {"IN_865_867", 27, true, 866'550'000, 2, "27 25 23 21 19 17 15 13 11 9 7",
       "SF12/125 SF11/125 SF10/125 SF9/125 SF8/125 SF7/125 - FSK", kEUPayload, kEUPayloadRepeater,
       same({865'062'500, 865'402'500, 865'985'000}), same({865'062'500, 865'402'500, 865'985'000}),
       "0 0 0 0 0 0 1 2|1 0 0 0 0 0 2 3|2 1 0 0 0 0 3 4|3 2 1 0 0 0 4 5|4 3 2 1 0 0 5 5|"
       "5 4 3 2 1 0 5 5||7 6 5 4 3 2 7 7"},
      {"KR_920_923", 23, true, 921'900'000, 0, "20 14 10 8 5 2 0",
       "SF12/125 SF11/125 SF10/125 SF9/125 SF8/125 SF7/125",
       "73/65 159/151 250/242 250/242 250/242 250/242",
       "73/65 159/151 250/242 250/242 250/242 250/242",
       same({922'100'000, 922'300'000, 922'500'000}), same({922'100'000, 922'300'000, 922'500'000}),
       kSixRowRX1},
      {"RU_864_870", 14, true, 869'100'000, 0, "20 14 11 8 5 2", kEURates, kEUPayload,
       kEUPayloadRepeater, same({868'900'000, 869'100'000}), same({868'900'000, 869'100'000}),
       kEURX1},
      {"US_902_928", 20, false, 923'300'000, 8, "30 28 26 24 22 20 18 16 14 12 10 0 0 0 0 0",
       "SF10/125 SF9/125 SF8/125 SF7/125 SF8/500 - - - SF12/500 SF11/500 SF10/500 SF9/500 "
       "SF8/500 SF7/500 - -",
       "19/11 61/53 133/125 250/242 250/242 0/0 0/0 0/0 61/53 137/129 250/242 250/242 250/242 "
       "250/242 0/0 0/0",
       "19/11 61/53 133/125 250/242 250/242 0/0 0/0 0/0 41/33 117/109 230/222 230/222 230/222 "
       "230/222 0/0 0/0",
       Join(Stepped(64, 902'300'000, 200'000, {0, 1, 2, 3}),
            Stepped(8, 903'000'000, 1'600'000, {4})),
       Stepped(8, 923'300'000, 600'000, {10, 11, 12, 13}),
       "10 9 8 8|11 10 9 8|12 11 10 9|13 12 11 10|13 13 12 11||||8 8 8 8|9 8 8 8|10 9 8 8|"
       "11 10 9 8|12 11 10 9|13 12 11 10"},
  };
}

// Field by field: the codec payload's own comparison is not usable here.
void ExpectPayload(const LinkADRReqPayload& got, const LinkADRReqPayload& want) {
  EXPECT_EQ(got.DataRate, want.DataRate);
  EXPECT_EQ(got.TXPower, want.TXPower);
  EXPECT_EQ(got.ChMask, want.ChMask);
  EXPECT_EQ(got.Redundancy, want.Redundancy);
}

// The size is asserted first because the loop indexes got by the length of want. A failed
// assertion leaves only this helper, and the calling test goes on. The label and channel number in
// the messages tell the uplink list from the downlink list.
void ExpectChannels(const ChannelList& got, const std::vector<ChannelRow>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Frequency, want[i].frequency) << what << " " << i;
    EXPECT_EQ(got[i].DataRates, want[i].data_rates) << what << " " << i;
    EXPECT_FALSE(got[i].Deactivated) << what << " " << i;
    EXPECT_FALSE(got[i].UserConfigured) << what << " " << i;
  }
}

// Runs every row with both repeater settings; the trace names the combination in each failure
// message.
TEST(GetConfigTest, EveryBandHoldsEveryCell) {
  using std::chrono::seconds;
  for (const BandRow& expected : Rows()) {
    for (bool repeater : {false, true}) {
      SCOPED_TRACE(expected.name + (repeater ? " repeater" : ""));
      auto got = GetConfig(expected.name, repeater, DwellTime::NoLimit);
      ASSERT_TRUE(got.ok()) << got.error().message();
      const Band& b = *got;
      EXPECT_EQ(b.DwellTime, DwellTime::NoLimit);
      EXPECT_EQ(b.DefaultTXPower, expected.default_tx_power);
      EXPECT_EQ(b.ImplementsCFlist, expected.cflist);
      EXPECT_EQ(b.RX2Frequency, expected.rx2_frequency);
      EXPECT_EQ(b.RX2DataRate, expected.rx2_data_rate);
      // The frame counter gap, the ADR limits and the timings below are the same for every band,
      // so they have no column in BandRow.
      EXPECT_EQ(b.MaxFCntGap, 16384u);
      EXPECT_EQ(b.ADRACKLimit, 64);
      EXPECT_EQ(b.ADRACKDelay, 32);
      EXPECT_EQ(b.ReceiveDelay1, seconds(1));
      EXPECT_EQ(b.ReceiveDelay2, seconds(2));
      EXPECT_EQ(b.JoinAcceptDelay1, seconds(5));
      EXPECT_EQ(b.JoinAcceptDelay2, seconds(6));
      EXPECT_EQ(b.ACKTimeoutMin, seconds(1));
      EXPECT_EQ(b.ACKTimeoutMax, seconds(3));
      // Spans have no comparison of their own, so the tables are copied into vectors first.
      EXPECT_EQ(std::vector<int>(b.TXPower.begin(), b.TXPower.end()), IntsOf(expected.tx_power));
      EXPECT_EQ(std::vector<DataRate>(b.DataRates.begin(), b.DataRates.end()),
                DataRatesOf(expected.data_rates));
      EXPECT_EQ(std::vector<MaxPayloadSize>(b.MaxPayloadSize.begin(), b.MaxPayloadSize.end()),
                PayloadsOf(repeater ? expected.payload_repeater : expected.payload));
      ExpectChannels(b.UplinkChannels, expected.uplink, "uplink");
      ExpectChannels(b.DownlinkChannels, expected.downlink, "downlink");
      // The two lists are built apart, even where their content is the same.
      EXPECT_FALSE(b.UplinkChannels.SharesWith(b.DownlinkChannels));
      // AS_923 is the one row without an RX1 table. A band must have either the table or the rule,
      // and both branches check that the other is absent.
      if (expected.rx1.empty()) {
        EXPECT_TRUE(b.RX1DataRateTable.empty());
        EXPECT_NE(b.Rules->RX1DataRate, nullptr);
      } else {
        std::vector<std::vector<int>> table;
        for (auto row : b.RX1DataRateTable) table.emplace_back(row.begin(), row.end());
        EXPECT_EQ(table, TableOf(expected.rx1));
        EXPECT_EQ(b.Rules->RX1DataRate, nullptr);
        // Every cell is also what the lookup answers.
        auto want = TableOf(expected.rx1);
        for (std::size_t dr = 0; dr < want.size(); ++dr) {
          // An empty row has no cells, so unused data rates are skipped here; DataRateRules covers
          // their error.
          for (std::size_t o = 0; o < want[dr].size(); ++o) {
            auto cell = b.GetRX1DataRate(static_cast<int>(dr), static_cast<int>(o));
            ASSERT_TRUE(cell.ok());
            EXPECT_EQ(*cell, want[dr][o]);
          }
        }
      }
      // Only the two 72-channel bands have the LinkADRReq rules; for the others both pointers must
      // be null.
      const bool seventy_two = expected.name == "US_902_928" || expected.name == "AU_915_928";
      EXPECT_EQ(b.Rules->LinkADRReqPayloadsForEnabledChannels != nullptr, seventy_two);
      EXPECT_EQ(b.Rules->EnabledChannelsForLinkADRReqPayloads != nullptr, seventy_two);
    }
  }
}

TEST(GetConfigTest, DwellTimeAndVariants) {
  // Under the 400 ms limit, data rates 0 and 1 carry nothing, and the repeater flag makes no
  // difference.
  const auto dwell = PayloadsOf("0/0 0/0 19/11 61/53 134/126 250/242 250/242 250/242");
  for (bool repeater : {false, true}) {
    auto as = GetConfig("AS_923", repeater, DwellTime::Limit400ms);
    ASSERT_TRUE(as.ok());
    EXPECT_EQ(as->DwellTime, DwellTime::Limit400ms);
    EXPECT_EQ(std::vector<MaxPayloadSize>(as->MaxPayloadSize.begin(), as->MaxPayloadSize.end()),
              dwell);
  }
  // Only AS_923 keeps the dwell time.
  auto eu = GetConfig("EU_863_870", false, DwellTime::Limit400ms);
  ASSERT_TRUE(eu.ok());
  EXPECT_EQ(eu->DwellTime, DwellTime::NoLimit);

  // Names are case-sensitive, and the error repeats the name as it was given.
  auto undefined = GetConfig("eu_863_870", false, DwellTime::NoLimit);
  ASSERT_FALSE(undefined.ok());
  EXPECT_EQ(undefined.error().message(), "lorawan/band: band eu_863_870 is undefined");
}

// In the AS_923 cases, offsets 6 and 7 raise the rate by 1 and 2, up to 5: rate 3 with offset 7
// gives 5, and rate 5 with offset 6 stays at 5. The lowest result is 0 without a dwell limit and 2
// with it, so rate 0 with offset 3 gives 0 or 2. The case 99/8 has both arguments out of range and
// fixes that the offset is reported first. In US_902_928, rate 5 is an empty row and rate 14 is
// past the last row, which give different errors.
TEST(RX1Test, DataRateRules) {
  struct Case {
    const char* band;
    DwellTime dwell;
    int dr, offset;
    int want;  // when error is empty
    // Empty when the call must succeed; want is then compared.
    const char* error;
  } cases[] = {
      {"AS_923", DwellTime::NoLimit, 5, 6, 5, ""},
      {"AS_923", DwellTime::NoLimit, 3, 7, 5, ""},
      {"AS_923", DwellTime::NoLimit, 0, 3, 0, ""},
      {"AS_923", DwellTime::Limit400ms, 0, 3, 2, ""},
      {"AS_923", DwellTime::Limit400ms, 4, 1, 3, ""},
      {"AS_923", DwellTime::NoLimit, 99, 8, 0, "lorawan/band: invalid RX1 data-rate offset: 8"},
      {"AS_923", DwellTime::NoLimit, 3, -1, 0, "lorawan/band: invalid RX1 data-rate offset: -1"},
      {"AS_923", DwellTime::NoLimit, 8, 0, 0, "lorawan/band: invalid uplink data-rate: 8"},
      {"US_902_928", DwellTime::NoLimit, 4, 3, 11, ""},
      {"US_902_928", DwellTime::NoLimit, 5, 0, 0, "lorawan/band: invalid data-rate offset"},
      {"US_902_928", DwellTime::NoLimit, 14, 0, 0, "lorawan/band: invalid data-rate"},
      {"US_902_928", DwellTime::NoLimit, -1, 0, 0, "lorawan/band: invalid data-rate"},
      {"US_902_928", DwellTime::NoLimit, 0, 4, 0, "lorawan/band: invalid data-rate offset"},
      {"IN_865_867", DwellTime::NoLimit, 0, 7, 2, ""},
      {"IN_865_867", DwellTime::NoLimit, 6, 0, 0, "lorawan/band: invalid data-rate offset"},
      {"EU_863_870", DwellTime::NoLimit, 7, -1, 0, "lorawan/band: invalid data-rate offset"},
  };
  for (const auto& c : cases) {
    auto b = GetConfig(c.band, false, c.dwell);
    ASSERT_TRUE(b.ok());
    auto got = b->GetRX1DataRate(c.dr, c.offset);
    SCOPED_TRACE(std::string(c.band) + " " + std::to_string(c.dr) + "/" + std::to_string(c.offset));
    // Looks at the first character, which is the terminator when no error is expected.
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The US, AU and CN cases go from frequency to channel number, then to a downlink channel by
// remainder, then back to a frequency. The third case is channel 15: 15 mod 8 = 7, so 923'300'000
// + 7 * 600'000 = 927'500'000. For CN_470_510 the divisor is 48, the number of its downlink
// channels. 902'400'000 lies between channels 0 and 1 and has to fail, because only exact
// frequencies match.
TEST(RX1Test, Frequencies) {
  struct Case {
    const char* band;
    std::int64_t up;
    std::int64_t want;
    const char* error;
  } cases[] = {
      {"US_902_928", 903'000'000, 923'300'000, ""},  // channel 64 -> 0
      {"US_902_928", 904'600'000, 923'900'000, ""},  // channel 65 -> 1
      {"US_902_928", 902'300'000 + 200'000 * 15, 923'300'000 + 600'000 * 7, ""},
      {"AU_915_928", 915'900'000, 923'300'000, ""},
      {"CN_470_510", 480'300'000, 500'700'000, ""},  // channel 50 -> 2
      {"EU_863_870", 868'300'000, 868'300'000, ""},
      {"EU_863_870", 123, 123, ""},  // the uplink frequency, never an error
      {"US_902_928", 902'400'000, 0, "lorawan/band: unknown channel for frequency: 902400000"},
  };
  for (const auto& c : cases) {
    auto b = GetConfig(c.band, false, DwellTime::NoLimit);
    ASSERT_TRUE(b.ok());
    auto got = b->GetRX1Frequency(c.up);
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.band << " " << c.up << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.band << " " << c.up;
    }
  }
  auto us = GetConfig("US_902_928", false, DwellTime::NoLimit);
  // The last uplink channels map to the last downlink channels: 71 mod 8 = 7, and below 95 mod 48
  // = 47.
  EXPECT_EQ(*us->GetRX1Channel(71), 7);
  auto cn = GetConfig("CN_470_510", false, DwellTime::NoLimit);
  EXPECT_EQ(*cn->GetRX1Channel(95), 47);
}

TEST(LookupTest, DataRatesAndIndexes) {
  auto us = *GetConfig("US_902_928", false, DwellTime::NoLimit);
  auto au = *GetConfig("AU_915_928", false, DwellTime::NoLimit);
  auto eu = *GetConfig("EU_863_870", false, DwellTime::NoLimit);
  auto kr = *GetConfig("KR_920_923", false, DwellTime::NoLimit);
  // Stands at 4 and 12 in the US table and at 6 and 12 in the AU table, so it shows which of two
  // equal entries is found.
  const DataRate sf8_500{"LORA", 8, 500, 0};
  const DataRate fsk{"FSK", 0, 0, 50000};
  EXPECT_EQ(*us.GetDataRate(sf8_500), 4);  // the first match, not DR12
  EXPECT_EQ(*au.GetDataRate(sf8_500), 6);
  EXPECT_EQ(*eu.GetDataRate(fsk), 7);
  ASSERT_FALSE(kr.GetDataRate(fsk).ok());
  EXPECT_EQ(kr.GetDataRate(fsk).error().message(),
            "lorawan/band: the given data-rate does not exist");
  // A LoRa rate carries no bit rate.
  EXPECT_FALSE(eu.GetDataRate(DataRate{"LORA", 7, 125, 5470}).ok());

  EXPECT_EQ(*eu.GetUplinkChannelNumber(868'500'000), 2);
  // The last narrow channel, just before the wide ones begin at 64.
  EXPECT_EQ(*us.GetUplinkChannelNumber(914'900'000), 63);

  // Checked lookups for indexes that come from outside.
  EXPECT_EQ(eu.GetDataRateAt(6)->SpreadFactor, 7);
  // The EU tables have eight entries, so 8 is the first index past the end.
  for (int bad : {-1, 8, 99}) {
    EXPECT_FALSE(eu.GetDataRateAt(bad).ok()) << bad;
    EXPECT_FALSE(eu.GetMaxPayloadSizeAt(bad).ok()) << bad;
  }
  // EU_863_870 has six TX powers, 0 to 5, while US_902_928 has sixteen, so 16 is its first bad
  // index.
  EXPECT_FALSE(eu.GetTXPowerAt(6).ok());
  EXPECT_FALSE(eu.GetTXPowerAt(-1).ok());
  EXPECT_EQ(eu.GetMaxPayloadSizeAt(4)->M, 250);
  EXPECT_EQ(*us.GetTXPowerAt(10), 10);
  EXPECT_FALSE(us.GetTXPowerAt(16).ok());
}

TEST(LinkADRReqTest, PayloadsForEnabledChannels) {
  auto us = *GetConfig("US_902_928", false, DwellTime::NoLimit);
  // Enable 8..15 and 65 only.
  std::vector<Channel> up = us.UplinkChannels.ToVector();
  for (std::size_t i = 0; i < up.size(); ++i) {
    // The condition names the channels to keep on, hence the negation.
    up[i].Deactivated = !((i >= 8 && i < 16) || i == 65);
  }
  // A channel list cannot be edited in place, so a new one replaces it in this copy of the band.
  us.UplinkChannels = ChannelList(std::move(up));
  auto got = us.GetLinkADRReqPayloadsForEnabledChannels({});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  LinkADRReqPayload first;
  // Control value 7 switches all narrow channels off and uses the mask for the wide ones, where
  // bit 1 is channel 64 + 1 = 65.
  first.Redundancy.ChMaskCntl = 7;
  first.ChMask[1] = true;
  LinkADRReqPayload second;
  // The control value stays at 0, which is the block of channels 0 to 15, so mask bits equal
  // channel numbers.
  for (int i = 8; i < 16; ++i) second.ChMask[static_cast<std::size_t>(i)] = true;
  // The order counts: the payload with control 7 clears the narrow channels, so it has to come
  // before the one that switches 8 to 15 on again.
  ExpectPayload((*got)[0], first);
  ExpectPayload((*got)[1], second);

  // All channels on: one payload per 16-channel block after the wide-channel one.
  auto all = *GetConfig("AU_915_928", false, DwellTime::NoLimit);
  auto blocks = all.GetLinkADRReqPayloadsForEnabledChannels({});
  ASSERT_EQ(blocks->size(), 5u);
  // The 64 narrow channels make 64 / 16 = 4 blocks with control values 0 to 3, and entry i holds
  // block i - 1.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ((*blocks)[i].Redundancy.ChMaskCntl, i - 1);

  // EU_863_870 has no such rule, so the call returns an error and not an empty list.
  EXPECT_FALSE((*GetConfig("EU_863_870", false, DwellTime::NoLimit))
                   .GetLinkADRReqPayloadsForEnabledChannels({})
                   .ok());
}

TEST(LinkADRReqTest, ChannelsForPayloads) {
  auto us = *GetConfig("US_902_928", false, DwellTime::NoLimit);
  LinkADRReqPayload p;
  p.Redundancy.ChMaskCntl = 4;
  // With control value 4 the mask starts at channel 4 * 16 = 64, so bit 9 is 64 + 9 = 73, past the
  // last channel, 71.
  p.ChMask[9] = true;  // channel 73
  auto got = us.GetEnabledChannelsForLinkADRReqPayloads(std::vector<int>{0, 1}, {&p, 1});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrChannelDoesNotExist());

  LinkADRReqPayload wide;
  wide.Redundancy.ChMaskCntl = 4;
  for (std::size_t i = 0; i < 8; ++i) wide.ChMask[i] = true;
  // The device's list holds two numbers the band does not have, 200 and -1. They are left out of
  // the result without an error, while channel 3 stays on because control value 4 does not touch
  // the narrow channels.
  got = us.GetEnabledChannelsForLinkADRReqPayloads(std::vector<int>{3, 200, -1}, {&wide, 1});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<int>{3, 64, 65, 66, 67, 68, 69, 70, 71}));

  // 6 switches every narrow channel on, 7 every narrow channel off; both set the wide ones.
  LinkADRReqPayload on, off, block;
  on.Redundancy.ChMaskCntl = 6;
  on.ChMask[2] = true;
  off.Redundancy.ChMaskCntl = 7;
  off.ChMask[0] = true;
  block.Redundancy.ChMaskCntl = 1;
  block.ChMask[0] = true;
  // Payloads apply in order. After on, channels 0 to 63 and 66 are enabled; off clears the narrow
  // ones and leaves 64 as the only wide one; block then enables 1 * 16 + 0 = 16. Channel 70 from
  // the device's list is gone, since the mask replaces the wide channels.
  std::vector<LinkADRReqPayload> seq = {on, off, block};
  got = us.GetEnabledChannelsForLinkADRReqPayloads(std::vector<int>{70}, seq);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<int>{16, 64}));
  seq = {on};
  got = us.GetEnabledChannelsForLinkADRReqPayloads({}, seq);
  // 64 narrow channels and the wide channel 64 + 2 = 66, starting from a device with none enabled.
  EXPECT_EQ(got->size(), 65u);
}

}  // namespace
}  // namespace crv::lorawan::band
