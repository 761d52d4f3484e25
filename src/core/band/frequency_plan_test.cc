/*
 * Checks the frequency plans against tables written out by hand, in three steps. The BuildTest
 * cases compare each built plan with its row in kPlans and with the underlying lorawan band, then
 * vary the settings. The TablesTest cases compare the frequency table with a list of expected
 * claims and follow the process-wide tables from before to after initialization. Only
 * ProcessTablesAreBuiltOnce calls InitializeTables, and it needs a process in which that has not
 * happened yet; the other tests use Build or a local Tables, so their order does not matter.
 */
#include "core/band/frequency_plan.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <span>

namespace crv::core::band {
namespace {

using lorawan::DwellTime;
using lorawan::band::Band;

// Both ends are included, so DRs(7, 7) gives the one rate 7.
std::vector<int> DRs(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// A channel and its data rates first_dr to last_dr.
struct ChannelRow {
  std::int64_t frequency;
  int first_dr, last_dr;
};

// One expected plan. The band and dwell time select the lorawan band to compare with; an empty
// cflist or adr means that the plan must have none, not that the check is skipped.
struct PlanRow {
  const char* name;
  const char* band;
  DwellTime dwell;
  std::span<const ChannelRow> channels;  // empty: the band's own
  std::optional<std::array<std::uint32_t, 5>> cflist;
  std::optional<ADRConfig> adr;
};

// Written out from the plan table, independently of the code.
constexpr ChannelRow kEU868Channels[] = {
    {868'100'000, 0, 5}, {868'300'000, 0, 6}, {868'500'000, 0, 5},
    {867'100'000, 0, 5}, {867'300'000, 0, 5}, {867'500'000, 0, 5},
    {867'700'000, 0, 5}, {867'900'000, 0, 5}, {868'800'000, 7, 7},
};
// The last two channels carry one data rate each, 6 and 7, and so take no part in the frequency
// claims.
constexpr ChannelRow kAS920Channels[] = {
    {923'200'000, 0, 5}, {923'400'000, 0, 5}, {922'200'000, 0, 5}, {922'400'000, 0, 5},
    {922'600'000, 0, 5}, {922'800'000, 0, 5}, {923'000'000, 0, 5}, {922'000'000, 0, 5},
    {922'100'000, 6, 6}, {921'800'000, 7, 7},
};
constexpr ChannelRow kAS923Channels[] = {
    {923'200'000, 0, 5}, {923'400'000, 0, 5}, {923'600'000, 0, 5}, {923'800'000, 0, 5},
    {924'000'000, 0, 5}, {924'200'000, 0, 5}, {924'400'000, 0, 5}, {924'600'000, 0, 5},
    {924'500'000, 6, 6}, {924'800'000, 7, 7},
};
constexpr ChannelRow kKR920Channels[] = {
    {922'100'000, 0, 5}, {922'300'000, 0, 5}, {922'500'000, 0, 5}, {922'700'000, 0, 5},
    {922'900'000, 0, 5}, {923'100'000, 0, 5}, {923'300'000, 0, 5},
};
constexpr ChannelRow kRU864Channels[] = {
    {868'900'000, 0, 5}, {869'100'000, 0, 5}, {864'100'000, 0, 5}, {864'300'000, 0, 5},
    {864'500'000, 0, 5}, {864'700'000, 0, 5}, {864'900'000, 0, 5},
};

constexpr DwellTime kNoLimit = DwellTime::NoLimit, k400ms = DwellTime::Limit400ms;
// One row for each name in kTableOrder. The three AS plans name the same band and differ in their
// channels and CFList.
constexpr PlanRow kPlans[] = {
    {"EU_863_870", "EU_863_870", kNoLimit, kEU868Channels,
     std::array<std::uint32_t, 5>{867'100'000, 867'300'000, 867'500'000, 867'700'000, 867'900'000},
     ADRConfig{0, 5, 2, 14, 3}},
    {"US_902_928", "US_902_928", k400ms, {}, std::nullopt, ADRConfig{0, 3, 10, 20, 2}},
    {"CN_779_787", "CN_779_787", kNoLimit, {}, std::nullopt, std::nullopt},
    {"EU_433", "EU_433", kNoLimit, {}, std::nullopt, std::nullopt},
    {"AU_915_928", "AU_915_928", k400ms, {}, std::nullopt, ADRConfig{0, 5, 10, 20, 2}},
    {"CN_470_510", "CN_470_510", kNoLimit, {}, std::nullopt, std::nullopt},
    {"AS_923", "AS_923", k400ms, {}, std::nullopt, ADRConfig{0, 5, 2, 14, 2}},
    {"AS_920_923", "AS_923", k400ms, kAS920Channels,
     std::array<std::uint32_t, 5>{922'200'000, 922'400'000, 922'600'000, 922'800'000, 923'000'000},
     ADRConfig{0, 5, 2, 14, 2}},
    {"AS_923_925", "AS_923", k400ms, kAS923Channels,
     std::array<std::uint32_t, 5>{923'600'000, 923'800'000, 924'000'000, 924'200'000, 924'400'000},
     ADRConfig{0, 5, 2, 14, 2}},
    {"KR_920_923", "KR_920_923", kNoLimit, kKR920Channels,
     std::array<std::uint32_t, 5>{922'700'000, 922'900'000, 923'100'000, 923'300'000, 0},
     ADRConfig{0, 5, 2, 14, 2}},
    {"IN_865_867", "IN_865_867", kNoLimit, {}, std::nullopt, std::nullopt},
    {"RU_864_870", "RU_864_870", kNoLimit, kRU864Channels,
     std::array<std::uint32_t, 5>{864'100'000, 864'300'000, 864'500'000, 864'700'000, 864'900'000},
     ADRConfig{0, 5, 2, 14, 3}},
};

// Everything but the channels, the RX2 data rate and the dwell-dependent tables is the band's.
void ExpectBandFields(const Band& got, const Band& want) {
  EXPECT_EQ(got.DwellTime, want.DwellTime);
  EXPECT_EQ(got.DefaultTXPower, want.DefaultTXPower);
  EXPECT_EQ(got.ImplementsCFlist, want.ImplementsCFlist);
  EXPECT_EQ(got.RX2Frequency, want.RX2Frequency);
  EXPECT_EQ(got.ReceiveDelay1, want.ReceiveDelay1);
  EXPECT_EQ(got.JoinAcceptDelay2, want.JoinAcceptDelay2);
  // The form of std::equal with four iterators also fails when the lengths differ, so a missing or
  // additional entry is caught.
  EXPECT_TRUE(std::equal(got.DataRates.begin(), got.DataRates.end(), want.DataRates.begin(),
                         want.DataRates.end()));
  EXPECT_TRUE(std::equal(got.MaxPayloadSize.begin(), got.MaxPayloadSize.end(),
                         want.MaxPayloadSize.begin(), want.MaxPayloadSize.end()));
  EXPECT_TRUE(
      std::equal(got.TXPower.begin(), got.TXPower.end(), want.TXPower.begin(), want.TXPower.end()));
  // Only the number of rows is compared here, not their contents.
  EXPECT_EQ(got.RX1DataRateTable.size(), want.RX1DataRateTable.size());
  EXPECT_EQ(got.Rules, want.Rules);
}

TEST(BuildTest, EveryPlanHoldsEveryCell) {
  const FixedConfig config;
  for (const PlanRow& expected : kPlans) {
    SCOPED_TRACE(expected.name);
    auto got = Build(expected.name, config);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The same arguments as in BuildFrom, so any difference found below comes from what Build does
    // afterwards.
    auto band = lorawan::band::GetConfig(expected.band, false, expected.dwell);
    ASSERT_TRUE(band.ok());
    ExpectBandFields(*got, *band);
    if (expected.channels.empty()) {
      EXPECT_EQ(got->UplinkChannels.size(), band->UplinkChannels.size());
      // Compares frequency and data rates only: for the US and AU plans SelectSubBand has set
      // Deactivated on most uplink channels, so whole channels would not be equal.
      for (std::size_t i = 0; i < band->UplinkChannels.size(); ++i) {
        EXPECT_EQ(got->UplinkChannels[i].Frequency, band->UplinkChannels[i].Frequency);
        EXPECT_EQ(got->UplinkChannels[i].DataRates, band->UplinkChannels[i].DataRates);
      }
      // Sub-band selection leaves the downlink alone, so here whole channels can be compared.
      EXPECT_EQ(got->DownlinkChannels.ToVector(), band->DownlinkChannels.ToVector());
    } else {
      // SetChannels gives both directions one list, so equal contents in two separate lists would
      // not pass.
      EXPECT_TRUE(got->UplinkChannels.SharesWith(got->DownlinkChannels));
      ASSERT_EQ(got->UplinkChannels.size(), expected.channels.size());
      for (std::size_t i = 0; i < expected.channels.size(); ++i) {
        EXPECT_EQ(got->UplinkChannels[i].Frequency, expected.channels[i].frequency) << i;
        EXPECT_EQ(got->UplinkChannels[i].DataRates,
                  DRs(expected.channels[i].first_dr, expected.channels[i].last_dr))
            << i;
        EXPECT_FALSE(got->UplinkChannels[i].Deactivated) << i;
      }
    }
    ASSERT_EQ(got->CFList.has_value(), expected.cflist.has_value());
    if (expected.cflist) {
      EXPECT_EQ(got->CFList->Frequencies, *expected.cflist);
    }
    EXPECT_EQ(got->ADR, expected.adr);
  }
  // The default RX2 data rate of the EU plan.
  EXPECT_EQ(Build("EU_863_870", config)->RX2DataRate, 3);
  // This value comes from the band; the RX2 setting is read for the EU plan only.
  EXPECT_EQ(Build("US_902_928", config)->RX2DataRate, 8);
}

TEST(BuildTest, SettingsAreAppliedAsRead) {
  // Zero is a real setting: it must replace the default of 3 and not count as unset.
  auto eu = Build("EU_863_870", FixedConfig{{"eu-rx2-dr", 0}});
  EXPECT_EQ(eu->RX2DataRate, 0);
  EXPECT_EQ(eu->RX2Frequency, 869'525'000);

  // Out of the table: stored, and the lookups that use it fail instead of reading past the end.
  auto odd = Build("EU_863_870", FixedConfig{{"eu-rx2-dr", 99}});
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->RX2DataRate, 99);
  EXPECT_FALSE(odd->GetDataRateAt(odd->RX2DataRate).ok());
  EXPECT_FALSE(odd->GetDataRateStringForIndex(odd->RX2DataRate).ok());
  // The low 32 bits of this value are all zero. Cut down to an int it would become data rate 0 and
  // the lookup would succeed; clamped to INT_MAX it fails as expected.
  auto huge = Build("EU_863_870", FixedConfig{{"eu-rx2-dr", std::int64_t{1} << 40}});
  EXPECT_FALSE(huge->GetDataRateAt(huge->RX2DataRate).ok());

  // Each case sets one sub-band and lists the uplink channel indexes that stay enabled, in
  // ascending order. Beyond 0 to 7 the rule i / 8 == s or i == 64 + s still decides: 8 matches 64
  // to 71 by the division, 9 would need channel 73, -3 gives 61 and -65 gives -1, which does not
  // exist. The two extreme values would overflow if 64 were added to or s multiplied by 8.
  struct Case {
    const char* plan;
    const char* key;
    std::int64_t s;
    std::vector<int> enabled;
  } cases[] = {
      {"US_902_928", "us-fsb", 0, {0, 1, 2, 3, 4, 5, 6, 7, 64}},
      {"US_902_928", "us-fsb", 1, {8, 9, 10, 11, 12, 13, 14, 15, 65}},
      {"US_902_928", "us-fsb", 7, {56, 57, 58, 59, 60, 61, 62, 63, 71}},
      {"US_902_928", "us-fsb", 8, {64, 65, 66, 67, 68, 69, 70, 71}},
      {"US_902_928", "us-fsb", 9, {}},
      {"US_902_928", "us-fsb", -3, {61}},
      {"US_902_928", "us-fsb", -65, {}},
      {"US_902_928", "us-fsb", INT64_MAX, {}},
      {"US_902_928", "us-fsb", INT64_MIN, {}},
      {"AU_915_928", "au-fsb", 1, {8, 9, 10, 11, 12, 13, 14, 15, 65}},
      {"AU_915_928", "au-fsb", 2, {16, 17, 18, 19, 20, 21, 22, 23, 66}},
  };
  for (const auto& c : cases) {
    auto p = Build(c.plan, FixedConfig{{c.key, c.s}});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->GetEnabledUplinkChannels(), c.enabled) << c.plan << " " << c.s;
    // Downlink channels are never switched off.
    EXPECT_TRUE(p->DownlinkChannels[0].Deactivated == false);
  }
  // The default sub-band is 1.
  auto us = Build("US_902_928", FixedConfig{});
  EXPECT_EQ(us->GetEnabledUplinkChannels(), (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15, 65}));
  EXPECT_EQ(Build("AU_915_928", FixedConfig{})->GetEnabledUplinkChannels(),
            (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15, 65}));
  // Channel 8 lies at 902.3 MHz + 8 * 0.2 MHz, and channel 65 is the second wide one at 903.0 MHz
  // + 1.6 MHz, so the default sub-band starts where expected.
  EXPECT_EQ(us->UplinkChannels[8].Frequency, 903'900'000);
  EXPECT_EQ(us->UplinkChannels[65].Frequency, 904'600'000);
}

TEST(BuildTest, SettingsThatLookWrongAreReported) {
  EXPECT_TRUE(CheckSettings(FixedConfig{}).empty());
  // The ends of the accepted range, 0 and 7, must not be reported.
  EXPECT_TRUE(CheckSettings(FixedConfig{{"eu-rx2-dr", 7}, {"us-fsb", 0}, {"au-fsb", 7}}).empty());
  auto problems = CheckSettings(FixedConfig{{"eu-rx2-dr", 99}, {"us-fsb", 8}, {"au-fsb", -1}});
  // One report for each setting, in the order CheckSettings reads them: RX2, US, AU.
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].message().find("eu-rx2-dr 99"), std::string::npos);
  EXPECT_NE(problems[1].message().find("us-fsb 8"), std::string::npos);
  EXPECT_NE(problems[2].message().find("au-fsb -1"), std::string::npos);
}

TEST(BuildTest, UnknownNames) {
  // Names have to match exactly: lower case, an empty name, a band name that is not in the
  // enumeration and a trailing space are all refused.
  for (const char* name : {"eu_863_870", "", "EU_868", "AS_923 "}) {
    auto p = Build(name, FixedConfig{});
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_EQ(p.error().message(), "Frequency Band not valid: unknown");
    EXPECT_EQ(utils::errors::GetErrType(p.error()), "invalid argument");
  }
}

// The frequencies the table claims, written out plan by plan.
std::map<std::uint64_t, std::string> ExpectedClaims() {
  std::map<std::uint64_t, std::string> m;
  // emplace keeps the entry that is already there, so the first plan added wins, as in Tables. The
  // plans below therefore have to stay in the order of kTableOrder.
  auto add = [&](std::uint64_t f, const char* plan) { m.emplace(f, plan); };
  for (std::uint64_t f : {867'100'000, 867'300'000, 867'500'000, 867'700'000, 867'900'000,
                          868'100'000, 868'300'000, 868'500'000}) {
    add(f, "EU_863_870");
  }
  for (std::uint64_t f : {865'062'500, 865'402'500, 865'985'000}) add(f, "IN_865_867");
  for (int n = 0; n < 64; ++n) add(902'300'000 + 200'000ull * n, "US_902_928");
  for (std::uint64_t f : {779'500'000, 779'700'000, 779'900'000}) add(f, "CN_779_787");
  for (std::uint64_t f : {433'175'000, 433'375'000, 433'575'000}) add(f, "EU_433");
  for (std::uint64_t f : {923'200'000, 923'400'000}) add(f, "AS_923");
  // Six channels from 922.0 to 923.0 MHz. The plan also has 923.2 and 923.4 MHz, but AS_923 has
  // claimed those already.
  for (int n = 0; n <= 5; ++n) add(922'000'000 + 200'000ull * n, "AS_920_923");
  for (int n = 0; n <= 5; ++n) add(923'600'000 + 200'000ull * n, "AS_923_925");
  for (int n = 0; n <= 6; ++n) add(922'100'000 + 200'000ull * n, "KR_920_923");
  // The 64 narrow AU channels run from 915.2 to 927.8 MHz in steps of 0.2 MHz. Those from 922.0 to
  // 924.6 MHz, 14 in all, belong to the AS plans, so AU keeps 34 below the gap and 16 above it.
  for (int n = 0; n <= 33; ++n) add(915'200'000 + 200'000ull * n, "AU_915_928");
  for (int n = 0; n <= 15; ++n) add(924'800'000 + 200'000ull * n, "AU_915_928");
  for (int n = 0; n < 96; ++n) add(470'300'000 + 200'000ull * n, "CN_470_510");
  for (std::uint64_t f : {864'100'000, 864'300'000, 864'500'000, 864'700'000, 864'900'000,
                          868'900'000, 869'100'000}) {
    add(f, "RU_864_870");
  }
  return m;
}

TEST(TablesTest, GuessKnowsEveryClaimedFrequency) {
  const Tables tables{FixedConfig{}};
  const auto want = ExpectedClaims();
  // Guards the expectation itself: 8 + 3 + 64 + 3 + 3 + 2 + 6 + 6 + 7 + 50 + 96 + 7 = 255. An
  // overlap that is not accounted for would change the sum.
  ASSERT_EQ(want.size(), 255u);
  EXPECT_EQ(tables.frequency_count(), 255u);
  for (const auto& [f, plan] : want) EXPECT_EQ(tables.Guess(f), plan) << f;
  // Single-rate channels claim nothing (921.8 MHz belongs to a multi-rate AU channel).
  for (std::uint64_t f :
       {868'800'000ull, 903'000'000ull, 924'500'000ull, 915'900'000ull, 922'100'001ull, 0ull}) {
    // The last two values are no channel at all. For 922100001 the binary search lands on the next
    // entry, 922.2 MHz, and must not return its plan.
    EXPECT_EQ(tables.Guess(f), "") << f;
  }
}

// Settings that may still change, as the process configuration can before the tables exist.
class ChangingConfig : public Config {
 public:
  std::int64_t GetInt(std::string_view key) const override {
    // Only the RX2 key follows the field; the other keys keep their defaults.
    return key == kEURX2DRKey ? eu_rx2_dr : FixedConfig().GetInt(key);
  }
  std::int64_t eu_rx2_dr = 3;
};

// A plan lookup that would build with settings of its own choosing.
template <typename Name>
concept GetsWithoutSettings = requires(Name name) {
  Get(name);
};

TEST(TablesTest, ProcessTablesAreBuiltOnce) {
  static_assert(!GetsWithoutSettings<std::string_view>, "Get must be given the settings");
  const FixedConfig defaults;

  // Before the tables exist: fresh plans from the settings as they are at each call, and only
  // the fixed frequencies.
  ChangingConfig changing;
  changing.eu_rx2_dr = 0;
  // The same object is changed between the two calls, so a plan remembered from the first would
  // show up in the second.
  EXPECT_EQ(Get("EU_863_870", changing)->RX2DataRate, 0);
  changing.eu_rx2_dr = 5;
  EXPECT_EQ(Get("EU_863_870", changing)->RX2DataRate, 5);
  auto before = Get("AS_923", defaults);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(Guess(923'200'000), "AS_923");
  EXPECT_EQ(Guess(922'300'000), "KR_920_923");
  EXPECT_EQ(Guess(902'300'000), "");
  // Each Build makes its own list in SelectSubBand. Sharing here would mean that a stored plan was
  // returned.
  EXPECT_FALSE(Get("US_902_928", defaults)
                   ->UplinkChannels.SharesWith(Get("US_902_928", defaults)->UplinkChannels));

  auto problems = InitializeTables(FixedConfig{{"us-fsb", 2}, {"eu-rx2-dr", 42}});
  // Sub-band 2 is in range, so only the RX2 value 42 is reported.
  EXPECT_EQ(problems.size(), 1u);
  // Later calls change nothing.
  EXPECT_TRUE(InitializeTables(FixedConfig{{"us-fsb", 5}}).empty());

  auto after = Get("AS_923", defaults);
  ASSERT_TRUE(after.ok());
  // AS_923 reads no setting, so the stored plan has to equal the one built before.
  EXPECT_EQ(after->UplinkChannels.ToVector(), before->UplinkChannels.ToVector());
  EXPECT_EQ(after->ADR, before->ADR);
  EXPECT_EQ(after->RX2DataRate, before->RX2DataRate);
  auto again = Get("AS_923", defaults);
  // Copies taken from the stored plan point to the same channel list, unlike the fresh builds
  // above.
  EXPECT_TRUE(again->UplinkChannels.SharesWith(after->UplinkChannels));
  // A caller may change its own copy.
  again->RX2DataRate = 5;
  // The stored plan still has the band's value, not the 5 written to the copy.
  EXPECT_EQ(Get("AS_923", defaults)->RX2DataRate, 2);

  // Settings passed later have no effect.
  EXPECT_EQ(Get("US_902_928", FixedConfig{{"us-fsb", 0}})->GetEnabledUplinkChannels().front(), 16);
  // The field still holds 5, yet the value from the first initialization is returned, and
  // unclamped because 42 fits an int.
  EXPECT_EQ(Get("EU_863_870", changing)->RX2DataRate, 42);

  EXPECT_EQ(Guess(923'200'000), "AS_923");  // AU also has a channel there
  // AS_923_925 has this frequency too and comes earlier, but with a single data rate, so the claim
  // passes to AU.
  EXPECT_EQ(Guess(924'800'000), "AU_915_928");
  EXPECT_EQ(Guess(868'800'000), "");
  EXPECT_EQ(Guess(902'300'000), "US_902_928");
  EXPECT_FALSE(Get("eu_863_870", defaults).ok());
}

TEST(PlanTest, KnownQuirks) {
  auto kr = Build("KR_920_923", FixedConfig{});
  // The plan has only four channels beyond its defaults, so the last slot stays 0.
  EXPECT_EQ(kr->CFList->Frequencies[4], 0u);
  auto as = Build("AS_920_923", FixedConfig{});
  // Indexes 8 and 9 follow the eight channels that Standard creates.
  EXPECT_EQ(as->UplinkChannels[8].Frequency, 922'100'000);
  EXPECT_EQ(as->UplinkChannels[8].DataRates, std::vector<int>{6});
  EXPECT_EQ(as->UplinkChannels[9].Frequency, 921'800'000);
  EXPECT_EQ(as->UplinkChannels[9].DataRates, std::vector<int>{7});
  // The AS plans carry the 400 ms dwell limit: its payload table and RX1 floor.
  EXPECT_EQ(as->MaxPayloadSize[4].M, 134);
  // Uplink rate 0 minus offset 3 would fall below the lowest rate; with the dwell limit the result
  // is raised to 2.
  EXPECT_EQ(*as->GetRX1DataRate(0, 3), 2);
}

}  // namespace
}  // namespace crv::core::band
