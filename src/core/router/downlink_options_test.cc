/*
 * Builds options for hand-made uplinks on a gateway with a manual clock and checks timing, radio
 * settings, scores and dropped options. Most cases start from one worked uplink and change a
 * single property, so a different result can be traced to that property. Expected times are
 * offsets from the constant T, to which the fixture also sets the schedule. Each build reserves
 * slots in the fixture's gateway, so cases that depend on conflicts use a fixture of their own.
 */
#include "core/router/downlink_options.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/band/frequency_plan.h"
#include "testing/manual_clock.h"

namespace crv::core::router {
namespace {

namespace lw = api::protocol::lorawan;
using api::broker::DownlinkOption;

constexpr std::uint32_t T = 1'000'000'000;

// The members are initialised in their order here, before the constructor's body runs: the timers
// need the clock, and the gateway needs the timers.
struct Fixture {
  explicit Fixture(std::string plan = "EU_863_870") {
    auto st = std::make_shared<api::gateway::Status>();
    st->FrequencyPlan = std::move(plan);
    (void)gw->HandleStatus(st, true);
    gw->schedule().Sync(T);
  }
  test::ManualClock clock;
  utils::timer::Service timers{clock};
  std::shared_ptr<gateway::Gateway> gw = gateway::Gateway::New(log::Noop(), "gw-1", timers);
  band::FixedConfig plans;

  std::vector<DownlinkOption> Build(const api::router::UplinkMessage& up, bool join = false) {
    return BuildDownlinkOptions(up, join, *gw, "r1", plans);
  }
};

// The worked uplink: 868.1 MHz, SF7BW125, 4/5, RSSI -100, SNR 7.
api::router::UplinkMessage Uplink(std::uint32_t ts = T) {
  api::router::UplinkMessage up;
  auto& md = up.ProtocolMetadata.MutableLoRaWAN();
  md.Modulation = lw::Modulation::LORA;
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  up.GatewayMetadata.Frequency = 868'100'000;
  up.GatewayMetadata.Timestamp = ts;
  up.GatewayMetadata.RSSI = -100;
  up.GatewayMetadata.SNR = 7;
  return up;
}

// Finds an option by its send time, which tells RX1 from RX2. The result points into the vector,
// so the vector must outlive it; null means that there is no such option.
const DownlinkOption* At(const std::vector<DownlinkOption>& opts, std::uint32_t ts) {
  for (const auto& o : opts) {
    if (o.GatewayConfiguration.Timestamp == ts) return &o;
  }
  return nullptr;
}

TEST(DownlinkOptionsTest, WorkedScoreAndPowersInEU) {
  Fixture f;
  const auto opts = f.Build(Uplink());
  // RX2 is built first and RX1 second, and the lines below rely on that order.
  ASSERT_EQ(opts.size(), 2u);
  const DownlinkOption& rx2 = opts[0];
  const DownlinkOption& rx1 = opts[1];
  EXPECT_EQ(rx2.GatewayConfiguration.Timestamp, T + 2'000'000);
  EXPECT_EQ(rx2.GatewayConfiguration.Power, 27);
  EXPECT_EQ(rx2.GatewayConfiguration.Frequency, 869'525'000u);
  EXPECT_EQ(rx1.GatewayConfiguration.Timestamp, T + 1'000'000);
  EXPECT_EQ(rx1.GatewayConfiguration.Power, 14);
  EXPECT_EQ(rx1.GatewayConfiguration.Frequency, 868'100'000u);
  EXPECT_EQ(rx1.ProtocolConfiguration.GetLoRaWAN()->DataRate, "SF7BW125");
  EXPECT_EQ(rx1.ProtocolConfiguration.GetLoRaWAN()->CodingRate, "4/5");
  EXPECT_TRUE(rx1.GatewayConfiguration.PolarizationInversion);
  // Nothing is reserved or in use yet, so this is signal, air time and duty cycle share alone, the
  // base that the conflict cases add to.
  EXPECT_EQ(rx1.Score, 107u);
  EXPECT_EQ(rx1.GatewayID, "gw-1");
  ASSERT_EQ(rx1.Identifier.rfind("r1:", 0), 0u);
  // The prefix "r1:" takes three characters, the schedule ID the other 32.
  EXPECT_EQ(rx1.Identifier.size(), 3u + 32);
  // Each of the two options has reserved one slot.
  EXPECT_EQ(f.gw->schedule().size(), 2u);
}

TEST(DownlinkOptionsTest, ReceiveDelaysOfJoinsAndDataUplinks) {
  Fixture f;
  const auto data = f.Build(Uplink());
  EXPECT_TRUE(At(data, T + 2'000'000));
  EXPECT_TRUE(At(data, T + 1'000'000));
  const auto join = f.Build(Uplink(), /*join=*/true);
  ASSERT_EQ(join.size(), 2u);
  // Joins are answered after five and six seconds, data uplinks after one and two.
  const DownlinkOption* rx2 = At(join, T + 6'000'000);
  ASSERT_TRUE(rx2);
  EXPECT_EQ(rx2->ProtocolConfiguration.GetLoRaWAN()->DataRate, "SF12BW125");
  EXPECT_TRUE(At(join, T + 5'000'000));
}

TEST(DownlinkOptionsTest, TimestampWrapsWithTheCounter) {
  Fixture f;
  f.gw->schedule().Sync(4'294'000'000u);
  const auto opts = f.Build(Uplink(4'294'000'000u));
  ASSERT_FALSE(opts.empty());
  // RX2 is due two seconds on, at 4296000000. Less 2^32, which is 4294967296, that leaves 1032704.
  EXPECT_EQ(opts[0].GatewayConfiguration.Timestamp, 1'032'704u);
}

TEST(DownlinkOptionsTest, ConflictsRaiseTheScore) {
  struct Case {
    const char* name;
    int reservations;
    bool scheduled;
    std::uint32_t want;  // RX1's score; 0: dropped
  };
  // Each overlap adds 10 points, times ten: 107 becomes 207 with one and 407 with three. The cap
  // of 30 points holds it at 407 for 99.
  const Case cases[] = {
      {"one reservation", 1, false, 207},
      {"three reservations hit the cap", 3, false, 407},
      {"ninety-nine reservations", 99, false, 407},
      {"a scheduled downlink", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // These short slots start together with RX1, so each counts as an overlap with it, while RX2 a
    // second later is not touched.
    for (int i = 0; i < c.reservations; ++i) (void)f.gw->schedule().GetOption(T + 1'000'000, 10);
    if (c.scheduled) {
      // A slot that starts 100 microseconds into RX1's transmission. Filling it with a downlink
      // turns the reservation into a firm conflict, which RX1 must not survive.
      const auto held = f.gw->schedule().GetOption(T + 1'000'100, 10);
      ASSERT_TRUE(f.gw->schedule().ScheduleDownlink(held.id, api::router::DownlinkMessage{}).ok());
    }
    const auto opts = f.Build(Uplink());
    const DownlinkOption* rx1 = At(opts, T + 1'000'000);
    if (c.want == 0) {
      EXPECT_FALSE(rx1);
      EXPECT_TRUE(At(opts, T + 2'000'000));  // RX2 is still offered
    } else {
      ASSERT_TRUE(rx1);
      EXPECT_EQ(rx1->Score, c.want);
    }
  }
}

TEST(DownlinkOptionsTest, OptionsThatAreNotOffered) {
  Fixture f;
  auto out_of_band = Uplink();
  auto nan = Uplink();
  nan.GatewayMetadata.RSSI = std::nanf("");
  api::router::UplinkMessage no_lorawan;
  auto unknown_plan = Uplink();
  auto bad_rate = Uplink();
  bad_rate.ProtocolMetadata.MutableLoRaWAN().DataRate = "SF99";
  // With a NaN RSSI both options are built and scored, then dropped for their score. The next two
  // uplinks are turned away before any option exists.
  EXPECT_TRUE(f.Build(nan).empty());
  EXPECT_TRUE(f.Build(no_lorawan).empty());
  EXPECT_TRUE(f.Build(bad_rate).empty());
  Fixture mars("MARS_1");
  EXPECT_TRUE(mars.Build(unknown_plan).empty());

  // Scores alone: outside the EU sub-bands, FSK without a bit rate, no LoRaWAN settings.
  std::vector<DownlinkOption> opts(4);
  auto& outside = opts[0].ProtocolConfiguration.MutableLoRaWAN();
  outside.DataRate = "SF7BW125";
  outside.CodingRate = "4/5";
  // Lies in the gap between 868.6 and 868.7 MHz, where the duty cycle is 0.
  opts[0].GatewayConfiguration.Frequency = 868'650'000;
  opts[0].GatewayConfiguration.Timestamp = T + 3'000'000;
  opts[1].ProtocolConfiguration.MutableLoRaWAN().Modulation = lw::Modulation::FSK;
  opts[3] = opts[0];
  opts[3].GatewayConfiguration.Frequency = 868'100'000;
  opts[3].GatewayConfiguration.Timestamp = T + 8'000'000;  // clear of every RX2 slot
  // Counted only now, because the NaN build above has reserved slots although it offered nothing.
  const std::size_t before = f.gw->schedule().size();
  ComputeDownlinkScores(*f.gw, Uplink(), opts);
  // The score is computed here and passes the limit through a penalty, so it can exceed kNoScore;
  // the next two are set to exactly that value.
  EXPECT_GE(opts[0].Score, kNoScore);
  EXPECT_EQ(opts[1].Score, kNoScore);
  EXPECT_EQ(opts[2].Score, kNoScore);
  EXPECT_EQ(opts[3].Score, 107u);
  // The two new slots belong to the options at 0 and 3. The first of them has an air time and so
  // gets its slot in spite of the score.
  EXPECT_EQ(f.gw->schedule().size(), before + 2);  // no slot without air time
  ComputeDownlinkScores(*f.gw, nan, opts);
  // NaN carries through the whole sum, and Truncate turns it into kNoScore.
  EXPECT_EQ(opts[3].Score, kNoScore);
}

TEST(DownlinkOptionsTest, RX2RateOutsideThePlanLeavesOnlyRX1) {
  Fixture f;
  // 99 is no index in the plan's data rate table, so the RX2 base gets no data rate.
  f.plans = band::FixedConfig{{std::string(band::kEURX2DRKey), 99}};
  // If Get does not hand back 99, there is no rate outside the table to test with, so the test is
  // skipped and does not fail.
  if (band::Get("EU_863_870", f.plans)->RX2DataRate != 99) GTEST_SKIP() << "plans already fixed";
  const auto opts = f.Build(Uplink());
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].GatewayConfiguration.Timestamp, T + 1'000'000);
}

TEST(DownlinkOptionsTest, FSKUplinkGetsLoRaRX2) {
  Fixture f;
  auto up = Uplink();
  auto& md = up.ProtocolMetadata.MutableLoRaWAN();
  md.Modulation = lw::Modulation::FSK;
  // An FSK uplink is described by its bit rate alone, so the LoRa fields are emptied.
  md.DataRate.clear();
  md.CodingRate.clear();
  md.BitRate = 50000;
  const auto opts = f.Build(up);
  const DownlinkOption* rx2 = At(opts, T + 2'000'000);
  ASSERT_TRUE(rx2);
  // The uplink's empty coding rate must not overwrite the 4/5 of the base option.
  EXPECT_EQ(rx2->ProtocolConfiguration.GetLoRaWAN()->CodingRate, "4/5");
  const DownlinkOption* rx1 = At(opts, T + 1'000'000);
  ASSERT_TRUE(rx1);
  EXPECT_EQ(rx1->ProtocolConfiguration.GetLoRaWAN()->Modulation, lw::Modulation::FSK);
  // Half of the bit rate of 50000.
  EXPECT_EQ(rx1->GatewayConfiguration.FrequencyDeviation, 25000u);
}

}  // namespace
}  // namespace crv::core::router
