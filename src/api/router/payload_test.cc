/*
 * Runs the router's payload conversions in both directions on fixed frames. The decoding test
 * builds messages with or without a LoRaWAN record, converts a copy of each, and compares the
 * error text together with a short description of the decoded frame. The encoding test covers a
 * payload that is unset, one that is set but empty, and messages that have no frame to encode.
 */
#include "api/router/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/protocol/frame.h"

namespace crv::api::router {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Data frames of 01020304: an uplink with counter 1, a downlink with counter 2.
const Bytes kUp1 = {0x40, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01, 0x00, 0x0A, 0xAB, 1, 2, 3, 4};
// Address and counter are little-endian on the wire: 04 03 02 01 is 01020304 and 02 00 is counter
// 2. The last four bytes are the integrity code.
const Bytes kDown2 = {0x60, 0x04, 0x03, 0x02, 0x01, 0x00, 0x02, 0x00, 0x0A, 0xAB, 1, 2, 3, 4};
// 23 bytes: one header byte, two 8-byte identifiers, a 2-byte nonce and the 4-byte integrity code.
const Bytes kJoinRequest = {0x00, 1,    2,    3,    4,    5,    6,    7, 8, 0x11, 0x12, 0x13,
                            0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 1, 2, 3,    4};

std::string Text(const crv::Status& s) { return s.ok() ? "" : s.error().message(); }

// Keeps an absent message apart from one without a MAC payload; the latter covers join requests
// and wrappers with no case at all.
std::string Decoded(const runtime::Ptr<protocol::Message>& m) {
  if (!m) return "absent";
  const auto* lw = m->GetLoRaWAN();
  const auto* mac = lw ? lw->GetMACPayload() : nullptr;
  return mac ? "FCnt " + std::to_string(mac->GetFCnt()) : "no MAC payload";
}

// Takes the message by value, so the conversion works on a copy and the caller's message can be
// used again.
template <typename M>
std::pair<std::string, std::string> Unmarshal(M m) {
  const auto payload = m.Payload;
  crv::Status s = UnmarshalPayload(m);
  EXPECT_EQ(m.Payload, payload);  // the raw frame is never touched
  return {Text(s), Decoded(m.Message)};
}

// Without a counter the metadata gets no LoRaWAN case at all; with one, even 0, the case and its
// record exist.
UplinkMessage Uplink(Bytes payload, std::optional<std::uint32_t> fcnt) {
  UplinkMessage m;
  m.Payload = std::move(payload);
  if (fcnt) m.ProtocolMetadata.MutableLoRaWAN().FCnt = *fcnt;
  return m;
}

DownlinkMessage Downlink(Bytes payload, std::optional<std::uint32_t> fcnt) {
  DownlinkMessage m;
  m.Payload = std::move(payload);
  if (fcnt) m.ProtocolConfiguration.MutableLoRaWAN().FCnt = *fcnt;
  return m;
}

DeviceActivationRequest Join(Bytes payload, std::optional<std::uint32_t> fcnt) {
  DeviceActivationRequest m;
  m.Payload = std::move(payload);
  if (fcnt) m.ProtocolMetadata.MutableLoRaWAN().FCnt = *fcnt;
  return m;
}

TEST(RouterUnmarshalPayloadTest, DecodesAndRestoresTheCounter) {
  // The held message is an empty wrapper on purpose: if the payload were decoded over it, the
  // result would show a counter instead of "no MAC payload".
  UplinkMessage held = Uplink(kUp1, 65537);
  held.Message = runtime::Ptr<protocol::Message>(protocol::Message{});
  // Here the case is set but its record is missing, which has to be skipped just like a missing
  // case.
  UplinkMessage case_without_record = Uplink(kUp1, std::nullopt);
  case_without_record.ProtocolMetadata.Protocol = protocol::RxMetadata_LoRaWAN{};

  using Result = std::pair<std::string, std::string>;
  const char* short_frame = "lorawan: at least 5 bytes needed to decode PHYPayload";
  // Each result pairs the error text with the decoded form. A counter is restored only if its low
  // 16 bits equal the frame's: 65537 is 65536 + 1 and fits a frame with 1, 131074 is 2 * 65536 + 2
  // and fits one with 2, while 0 and 5 do not fit a frame with 1.
  struct Case {
    const char* name;
    Result got;
    Result want;
  } cases[] = {
      {"message held", Unmarshal(held), {"", "no MAC payload"}},
      {"no LoRaWAN case", Unmarshal(Uplink(kUp1, std::nullopt)), {"", "absent"}},
      {"case without record", Unmarshal(case_without_record), {"", "absent"}},
      {"empty payload", Unmarshal(Uplink({}, 65537)), {short_frame, "absent"}},
      {"counter restored", Unmarshal(Uplink(kUp1, 65537)), {"", "FCnt 65537"}},
      {"counter 0", Unmarshal(Uplink(kUp1, 0)), {"", "FCnt 1"}},
      // The metadata comes from the gateway connector: a counter that is not the frame's stays
      // out of the frame.
      {"counter of another frame", Unmarshal(Uplink(kUp1, 5)), {"", "FCnt 1"}},
      {"join request uplink", Unmarshal(Uplink(kJoinRequest, 65537)), {"", "no MAC payload"}},
      {"downlink counter restored", Unmarshal(Downlink(kDown2, 131074)), {"", "FCnt 131074"}},
      {"downlink without LoRaWAN", Unmarshal(Downlink(kDown2, std::nullopt)), {"", "absent"}},
      {"join", Unmarshal(Join(kJoinRequest, 65537)), {"", "no MAC payload"}},
      {"join never restores", Unmarshal(Join(kUp1, 65537)), {"", "FCnt 1"}},
      {"join without LoRaWAN", Unmarshal(Join(kJoinRequest, std::nullopt)), {"", "absent"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RouterMarshalPayloadTest, FillsOnlyAPayloadNeverSet) {
  // Decoding first and encoding again must give back the very same bytes.
  const auto frame = protocol::MessageFromPayload(kUp1);
  ASSERT_TRUE(frame.ok());

  UplinkMessage up;
  up.Message = runtime::Ptr<protocol::Message>(*frame);
  ASSERT_TRUE(MarshalPayload(up).ok());
  EXPECT_EQ(up.Payload, kUp1);

  DownlinkMessage empty_set;
  // An empty payload that was set counts as held, so the frame is not encoded over it.
  empty_set.Payload = Bytes{};
  empty_set.Message = runtime::Ptr<protocol::Message>(*frame);
  ASSERT_TRUE(MarshalPayload(empty_set).ok());
  EXPECT_EQ(empty_set.Payload, Bytes{});

  // With neither form present there is nothing to do, which counts as success and leaves the
  // payload unset.
  DeviceActivationRequest nothing;
  ASSERT_TRUE(MarshalPayload(nothing).ok());
  EXPECT_FALSE(nothing.Payload);

  DeviceActivationRequest no_case;
  // A message that is present but has no case is an error, unlike the absent message above.
  no_case.Message = runtime::Ptr<protocol::Message>(protocol::Message{});
  EXPECT_EQ(Text(MarshalPayload(no_case)), "No LoRaWAN message to marshal");
  EXPECT_FALSE(no_case.Payload);
}

}  // namespace
}  // namespace crv::api::router
