#include "core/handler/uplink.h"

#include <gtest/gtest.h>

#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "testing/hex.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {
namespace {

namespace lw = ::crv::api::protocol::lorawan;
namespace errors = ::crv::utils::errors;

const types::NwkSKey kNwk = test::FromHex<types::NwkSKey>("000102030405060708090A0B0C0D0E0F");
const types::AppSKey kApp = test::FromHex<types::AppSKey>("F0E0D0C0B0A090807060504030201000");

struct Frame {
  std::uint32_t fcnt = 10;
  std::int32_t port = 1;
  bool confirmed = false;
  bool ack = false;
  std::vector<std::uint8_t> payload{1, 2, 3};
  types::NwkSKey mic_key = kNwk;
};

// What the broker sends: the frame's bytes alone, encrypted and signed by the codec.
api::broker::DeduplicatedUplinkMessage Uplink(const Frame& f) {
  api::protocol::Message m;
  lw::Message& lm = api::protocol::InitLoRaWAN(m);
  lw::MACPayload& mac = lw::InitUplink(lm);
  if (f.confirmed) lm.MHDR.MType = lw::MType::CONFIRMED_UP;
  mac.FHDR.DevAddr = test::FromHex<types::DevAddr>("26011B2C");
  mac.FHDR.FCnt = f.fcnt;
  mac.FHDR.FCtrl.Ack = f.ack;
  mac.FPort = f.port;
  mac.FRMPayload = f.payload;
  lw::codec::AES128Key app, nwk;
  app.bytes = kApp.bytes;
  nwk.bytes = f.mic_key.bytes;
  if (f.port > 0) {
    EXPECT_TRUE(lw::EncryptFRMPayload(lm, app).ok());
  }
  EXPECT_TRUE(lw::SetMIC(lm, nwk).ok());
  api::broker::DeduplicatedUplinkMessage msg;
  msg.AppID = "app";
  msg.DevID = "dev";
  msg.Payload = lw::PHYPayloadBytes(lm);
  lw::Metadata md;
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  md.FCnt = f.fcnt;  // the full counter, which the broker restored
  msg.ProtocolMetadata.Protocol =
      api::protocol::RxMetadata_LoRaWAN{api::runtime::Ptr<lw::Metadata>(std::move(md))};
  return msg;
}

device::Device Device(std::uint32_t fcnt_up, std::optional<types::DownlinkMessage> current) {
  device::Device d;
  d.app_id = "app";
  d.dev_id = "dev";
  d.dev_eui = test::FromHex<types::DevEUI>("00AABBCCDDEEFF01");
  d.nwk_s_key = kNwk;
  d.app_s_key = kApp;
  d.f_cnt_up = fcnt_up;
  d.current_downlink = std::move(current);
  return d;
}

types::DownlinkMessage Down(bool confirmed) {
  types::DownlinkMessage d;
  d.AppID = "app";
  d.DevID = "dev";
  d.FPort = 2;
  d.Confirmed = confirmed;
  d.PayloadRaw = {0xAA};
  return d;
}

TEST(ConvertFromLoRaWAN, CountersPortsAndAcknowledgements) {
  struct Case {
    std::string name;
    Frame frame;
    std::uint32_t stored;
    std::optional<types::DownlinkMessage> current;
    bool retry;
    bool keeps_current;
    bool acked;
  };
  const std::vector<Case> cases = {
      {"a new counter", {}, 9, std::nullopt, false, false, false},
      {"the stored counter is a retry", {}, 10, std::nullopt, true, false, false},
      {"a first uplink at 0 on a fresh device is a retry", {.fcnt = 0}, 0, std::nullopt, true,
       false, false},
      {"an unconfirmed current downlink goes", {}, 9, Down(false), false, false, false},
      {"a confirmed one without ACK stays", {}, 9, Down(true), false, true, false},
      {"a confirmed one with ACK is acknowledged", {.ack = true}, 9, Down(true), false, false,
       true},
      {"a retry leaves a confirmed one alone, ACK or not", {.ack = true}, 10, Down(true), true,
       true, false},
      {"a retry leaves an unconfirmed one alone", {}, 10, Down(false), true, true, false},
  };
  for (const Case& c : cases) {
    auto msg = Uplink(c.frame);
    device::Device dev = Device(c.stored, c.current);
    types::UplinkMessage up;
    up.AppID = "app";
    up.DevID = "dev";
    std::vector<types::DeviceEvent> events;
    Status st = ConvertFromLoRaWAN(msg, up, dev, [&](auto e) { events.push_back(e); });
    ASSERT_TRUE(st.ok()) << st.error().message()
        << c.name;
    EXPECT_EQ(up.IsRetry, c.retry) << c.name;
    EXPECT_EQ(up.FCnt, c.frame.fcnt) << c.name;
    EXPECT_EQ(dev.f_cnt_up, c.frame.fcnt) << c.name;
    EXPECT_EQ(up.HardwareSerial, "00AABBCCDDEEFF01") << c.name;
    EXPECT_EQ(up.PayloadRaw, (std::vector<std::uint8_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(dev.current_downlink.has_value(), c.keeps_current) << c.name;
    ASSERT_EQ(events.size(), c.acked ? 1u : 0u) << c.name;
    if (c.acked) {
      EXPECT_EQ(events[0].Event, "down/acks");
      EXPECT_EQ(std::get<types::DownlinkEventData>(events[0].Data).Message, Down(true));
    }
  }
}

TEST(ConvertFromLoRaWAN, PortZeroConfirmedAndRefusals) {
  {
    auto msg = Uplink({.port = 0, .confirmed = true, .payload = {}});
    device::Device dev = Device(1, std::nullopt);
    types::UplinkMessage up;
    ASSERT_TRUE(ConvertFromLoRaWAN(msg, up, dev, nullptr).ok());
    EXPECT_EQ(up.FPort, 0);
    EXPECT_FALSE(up.PayloadRaw.has_value());  // MAC commands are not decrypted
    EXPECT_TRUE(up.Confirmed);
  }
  {
    auto msg = Uplink({.mic_key = test::FromHex<types::NwkSKey>("FF0102030405060708090A0B0C0D0E0F")});
    device::Device dev = Device(1, Down(false));
    types::UplinkMessage up;
    Status s = ConvertFromLoRaWAN(msg, up, dev, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), errors::NewErrInvalidArgument("Uplink", "Invalid MIC").message());
    EXPECT_EQ(dev.f_cnt_up, 1u);  // untouched
  }
  {
    api::broker::DeduplicatedUplinkMessage join;
    api::protocol::Message m;
    lw::Message& lm = api::protocol::InitLoRaWAN(m);
    lm.MHDR.MType = lw::MType::JOIN_REQUEST;
    lm.Payload = lw::Message_JoinRequestPayload{};
    std::get<lw::Message_JoinRequestPayload>(lm.Payload).JoinRequestPayload.emplace();
    join.Payload = lw::PHYPayloadBytes(lm);
    join.ProtocolMetadata = Uplink({}).ProtocolMetadata;
    device::Device dev = Device(1, std::nullopt);
    types::UplinkMessage up;
    Status s = ConvertFromLoRaWAN(join, up, dev, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("does not contain a MAC payload"), std::string::npos)
        << s.error().message();
  }
}

}  // namespace
}  // namespace crv::core::handler
