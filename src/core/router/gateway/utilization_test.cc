/*
 * Checks the air-time averages through the public calls: each test adds messages, ticks once and
 * compares the fractions with a value worked out by hand. The FSK case of 20 bytes serves as the
 * unit, so results are that one fraction, a multiple of it or zero.
 */
#include "core/router/gateway/utilization.h"

#include <gtest/gtest.h>

namespace crv::core::router::gateway {
namespace {

using api::protocol::lorawan::Modulation;

// Puts the settings into LoRaWAN metadata, without which the message would have no air time.
api::router::UplinkMessage FSKUplink(std::uint64_t frequency, std::uint32_t bit_rate) {
  api::router::UplinkMessage up;
  up.Payload = std::vector<std::uint8_t>(20);
  auto& lw = up.ProtocolMetadata.MutableLoRaWAN();
  lw.Modulation = Modulation::FSK;
  lw.BitRate = bit_rate;
  up.GatewayMetadata.Frequency = frequency;
  return up;
}

// 20 bytes at 50000 bit/s: (20 + 11) * 8 / 50000 s = 4960 µs on air; over a 5 s tick that is
// 992 µs per second.
constexpr double kFSKFraction = 4960.0 / 5 / 1e6;

TEST(UtilizationTest, FSKAirTimeCountsAfterTheFirstTick) {
  Utilization u;
  ASSERT_TRUE(u.AddRx(FSKUplink(868'100'000, 50000)).ok());
  EXPECT_EQ(u.Get(), std::make_pair(0.0, 0.0));  // nothing before a tick
  u.Tick();
  EXPECT_DOUBLE_EQ(u.Get().first, kFSKFraction);
  EXPECT_DOUBLE_EQ(u.GetChannel(868'100'000).first, kFSKFraction);
  EXPECT_EQ(u.GetChannel(868'300'000), std::make_pair(0.0, 0.0));  // never used
  EXPECT_EQ(u.Get().second, 0.0);
}

TEST(UtilizationTest, TransmittedAirTimeAndItsChannel) {
  Utilization u;
  api::router::DownlinkMessage d;
  d.Payload = std::vector<std::uint8_t>(20);
  auto& lw = d.ProtocolConfiguration.MutableLoRaWAN();
  lw.Modulation = Modulation::FSK;
  lw.BitRate = 50000;
  d.GatewayConfiguration.Frequency = 869'525'000;
  ASSERT_TRUE(u.AddTx(d).ok());
  u.Tick();
  EXPECT_DOUBLE_EQ(u.Get().second, kFSKFraction);
  EXPECT_DOUBLE_EQ(u.GetChannel(869'525'000).second, kFSKFraction);
  // The directions keep separate averages, so a sent message leaves the received side at zero.
  EXPECT_EQ(u.GetChannel(869'525'000).first, 0.0);
}

TEST(UtilizationTest, WhatHasNoAirTime) {
  Utilization u;
  EXPECT_TRUE(u.AddRx(FSKUplink(868'100'000, 0)).ok());  // FSK without a bit rate
  EXPECT_TRUE(u.AddRx(api::router::UplinkMessage{}).ok());  // no LoRaWAN metadata
  u.Tick();
  EXPECT_EQ(u.Get(), std::make_pair(0.0, 0.0));
  EXPECT_EQ(u.GetChannel(868'100'000), std::make_pair(0.0, 0.0));

  api::router::UplinkMessage bad;
  bad.Payload = std::vector<std::uint8_t>(10);
  auto& lw = bad.ProtocolMetadata.MutableLoRaWAN();
  lw.DataRate = "SF7BW125";
  // The coding rate makes the air-time calculation fail, and AddRx passes that error on instead of
  // counting zero.
  lw.CodingRate = "4/9";
  EXPECT_FALSE(u.AddRx(bad).ok());
}

TEST(UtilizationTest, ChannelAveragesAreBounded) {
  Utilization u;
  // Runs to kMaxChannels inclusive: 65 frequencies, one more than get an average.
  for (std::uint64_t i = 0; i <= Utilization::kMaxChannels; ++i) {
    ASSERT_TRUE(u.AddRx(FSKUplink(860'000'000 + i * 100'000, 50000)).ok());
  }
  u.Tick();
  EXPECT_DOUBLE_EQ(u.GetChannel(860'000'000 + 63 * 100'000).first, kFSKFraction);
  EXPECT_EQ(u.GetChannel(860'000'000 + 64 * 100'000).first, 0.0);  // counted overall only
  // 65 messages of 4960 µs are 322400 µs, or 64480 µs per second over the 5 s tick: 0.06448.
  EXPECT_DOUBLE_EQ(u.Get().first, 65 * kFSKFraction);
}

}  // namespace
}  // namespace crv::core::router::gateway
