/*
 * Checks ConvertMetadata from the outside, comparing the metadata it fills with expected values.
 * Message supplies a LoRaWAN uplink without gateways, and each test adds only what it is about:
 * modulation and rates, gateways with antennas, or a device position. Airtime is reached through
 * ConvertMetadata rather than called directly, so the passing on of its arguments is covered too.
 */
#include "core/handler/metadata.h"

#include <gtest/gtest.h>

#include "api/gateway/gateway.crv.h"
#include "api/protocol/lorawan/lorawan.crv.h"
#include "api/protocol/protocol.crv.h"
#include "utils/toa/toa.h"

namespace crv::core::handler {
namespace {

namespace gw = ::crv::api::gateway;
namespace lw = ::crv::api::protocol::lorawan;
using std::chrono::nanoseconds;

// Builds the smallest message that reaches the radio settings branch. The coding rate is fixed at
// 4/5, which the tests can therefore expect in every result.
api::broker::DeduplicatedUplinkMessage Message(lw::Modulation m, std::string data_rate,
                                               std::uint32_t bit_rate) {
  api::broker::DeduplicatedUplinkMessage msg;
  msg.ServerTime = 1'500'000'000'123'456'789;
  lw::Metadata lora;
  lora.Modulation = m;
  lora.DataRate = std::move(data_rate);
  lora.BitRate = bit_rate;
  lora.CodingRate = "4/5";
  api::protocol::RxMetadata_LoRaWAN p;
  p.LoRaWAN = std::move(lora);
  msg.ProtocolMetadata.Protocol = std::move(p);
  return msg;
}

TEST(ConvertMetadata, Airtime) {
  struct Case {
    std::string name;
    lw::Modulation modulation;
    std::string data_rate;
    std::uint32_t bit_rate;
    std::size_t size;
    nanoseconds want;
  };
  // The expected value comes from the same library call the code uses, so the LoRa row proves that
  // size and rates arrive unmixed, not that the formula is right.
  const nanoseconds lora = *utils::toa::ComputeLoRa(20, "SF7BW125", "4/5");
  // Rows that expect a zero time on air still go through the checks of modulation, bit rate and
  // coding rate below: a failed computation must not drop the other radio settings.
  for (const Case& c : {
           Case{"LoRa", lw::Modulation::LORA, "SF7BW125", 0, 20, lora},
           Case{"LoRa with a data rate that does not read", lw::Modulation::LORA, "SF99", 0, 20,
                nanoseconds{0}},
           Case{"FSK", lw::Modulation::FSK, "", 50000, 20, nanoseconds{4'960'000}},
           Case{"FSK without a bit rate", lw::Modulation::FSK, "", 0, 20, nanoseconds{0}},
       }) {
    types::Metadata md;
    ConvertMetadata(Message(c.modulation, c.data_rate, c.bit_rate), c.size, {}, md);
    EXPECT_EQ(md.Airtime, c.want) << c.name;
    EXPECT_EQ(md.Modulation, c.modulation == lw::Modulation::LORA ? "LORA" : "FSK") << c.name;
    EXPECT_EQ(md.Bitrate, c.bit_rate) << c.name;
    EXPECT_EQ(md.CodingRate, "4/5") << c.name;
  }
  // Without LoRaWAN metadata in the message the radio fields must keep their defaults.
  types::Metadata none;
  api::broker::DeduplicatedUplinkMessage bare;
  ConvertMetadata(bare, 20, {}, none);
  EXPECT_EQ(none.Modulation, "");
  EXPECT_EQ(none.Airtime, nanoseconds{0});
}

// Gateway a has two antennas and b has none, so three entries are expected: two for a in antenna
// order, then one for b.
TEST(ConvertMetadata, GatewaysPerAntennaWithTheirLocation) {
  auto msg = Message(lw::Modulation::LORA, "SF7BW125", 0);
  gw::RxMetadata a;
  a.GatewayID = "gw-a";
  a.GatewayTrusted = true;
  a.Timestamp = 7;
  a.Time = 1'000;
  a.RfChain = 1;
  // Channel, RSSI and SNR differ from those of both antennas below, so an entry that kept the
  // gateway's own values would fail.
  a.Channel = 3;
  a.Frequency = 868'100'000;
  a.RSSI = -40;
  a.SNR = 5;
  gw::LocationMetadata loc;
  loc.Latitude = 52.5f;
  loc.Longitude = 4.5f;
  loc.Altitude = 10;
  loc.Accuracy = 3;
  loc.Source = gw::LocationMetadata_LocationSource::IP_GEOLOCATION;
  a.Location = loc;
  // One antenna carries a plain fine time and the other an encrypted one, which shows that each
  // lands in its own field.
  gw::RxMetadata_Antenna x, y;
  x.Antenna = 0;
  x.Channel = 10;
  x.RSSI = -50;
  x.SNR = 1;
  x.FineTime = 111;
  y.Antenna = 1;
  y.Channel = 11;
  y.RSSI = -60;
  y.SNR = 2;
  y.EncryptedTime = {9, 9};
  a.Antennas = {x, y};
  gw::RxMetadata b;
  b.GatewayID = "gw-b";
  b.Frequency = 868'300'000;
  // The source is left at its default, and one coordinate is set so that the location is not
  // empty.
  gw::LocationMetadata unknown;
  unknown.Latitude = 1;
  b.Location = unknown;
  msg.GatewayMetadata = {a, b};

  types::Metadata md;
  ConvertMetadata(msg, 20, {}, md);
  EXPECT_FLOAT_EQ(md.Frequency, 868.1f);  // the first gateway's
  ASSERT_EQ(md.Gateways.size(), 3u);
  // Whatever belongs to the gateway must be repeated in the entries of both its antennas.
  for (int i : {0, 1}) {
    const types::GatewayMetadata& g = md.Gateways[static_cast<std::size_t>(i)];
    EXPECT_EQ(g.GtwID, "gw-a");
    EXPECT_TRUE(g.GtwTrusted);
    EXPECT_EQ(g.Timestamp, 7u);
    EXPECT_EQ(g.RFChain, 1u);
    EXPECT_EQ(g.LocationMetadata, (types::LocationMetadata{52.5f, 4.5f, 10, 3, "ip_geolocation"}));
  }
  EXPECT_EQ(md.Gateways[0].Antenna, 0);
  EXPECT_EQ(md.Gateways[0].Channel, 10u);
  EXPECT_EQ(md.Gateways[0].RSSI, -50);
  EXPECT_EQ(md.Gateways[0].FineTimestamp, 111u);
  EXPECT_EQ(md.Gateways[1].Antenna, 1);
  EXPECT_EQ(md.Gateways[1].Channel, 11u);
  EXPECT_EQ(md.Gateways[1].SNR, 2);
  EXPECT_EQ(md.Gateways[1].FineTimestampEncrypted, (std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(md.Gateways[2].GtwID, "gw-b");
  EXPECT_EQ(md.Gateways[2].LocationMetadata.Source, "");  // an unknown source is not named
  // The device passed was {}, with both coordinates 0, so the gateways' locations must not leak
  // into the device's.
  EXPECT_EQ(md.LocationMetadata, types::LocationMetadata{});
}

TEST(ConvertMetadata, TheDevicesLocationWhenEitherCoordinateIsSet) {
  struct Case {
    float lat, lon;
    bool used;
  };
  // Covers each coordinate being zero on its own, which a test joining the two conditions with
  // "and" would wrongly reject.
  for (const Case& c : {Case{0, 0, false}, Case{0, 4.9f, true}, Case{52.3f, 0, true}}) {
    device::Device dev;
    dev.latitude = c.lat;
    dev.longitude = c.lon;
    dev.altitude = 12;
    types::Metadata md;
    ConvertMetadata(Message(lw::Modulation::LORA, "SF7BW125", 0), 20, dev, md);
    if (c.used) {
      EXPECT_EQ(md.LocationMetadata, (types::LocationMetadata{c.lat, c.lon, 12, 0, "registry"}));
    } else {
      EXPECT_EQ(md.LocationMetadata, types::LocationMetadata{});
    }
  }
}

}  // namespace
}  // namespace crv::core::handler
