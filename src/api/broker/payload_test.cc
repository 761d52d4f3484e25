/*
 * Tests both conversions between raw and decoded frames. One table runs UnmarshalPayload on
 * hand-built messages and compares the error text and the decoded counter; a typed suite then
 * repeats the shared rules for the eight message types. The raw frames below feed both parts, and
 * LoRaWANRx and LoRaWANTx supply the metadata that turns decoding on.
 */
#include "api/broker/payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/protocol/frame.h"

namespace crv::api::broker {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Unconfirmed data frames of 01020304: uplink with counter 1, downlink with 4464 (70000 mod 2^16).
const Bytes kUp1 = {0x40, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01, 0x00, 0x0A, 0xAB, 1, 2, 3, 4};
// The counter sits at offsets 6 and 7, low byte first: 0x70, 0x11 is 0x1170 = 4464.
const Bytes kDown4464 = {0x60, 0x04, 0x03, 0x02, 0x01, 0x00, 0x70, 0x11, 0x0A, 0xAB, 1, 2, 3, 4};
// 23 bytes: one header byte, two 8-byte EUIs, a 2-byte nonce and a 4-byte MIC. There is no frame
// counter in it to restore.
const Bytes kJoinRequest = {0x00, 1,    2,    3,    4,    5,    6,    7, 8, 0x11, 0x12, 0x13,
                            0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 1, 2, 3,    4};
// 17 bytes: one header byte, 12 encrypted bytes and a 4-byte MIC.
const Bytes kJoinAccept = {0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                           0x99, 0xAA, 0xBB, 0xCC, 1,    2,    3,    4};

constexpr std::uint32_t kNoMAC = 0xFFFFFFFF;
// The five bytes are the header byte and the 4-byte MIC, the least a frame can consist of.
constexpr char kShort[] = "lorawan: at least 5 bytes needed to decode PHYPayload";

// Success becomes the empty text, so one string comparison covers both the status and its message.
std::string Text(const crv::Status& s) { return s.ok() ? "" : s.error().message(); }

// What UnmarshalPayload left: no message, or the frame counter of the decoded message (kNoMAC
// for a frame without a MAC payload).
std::string Decoded(const runtime::Ptr<protocol::Message>& m) {
  if (!m) return "absent";
  const auto* lw = m->GetLoRaWAN();
  // A message without a LoRaWAN frame and a LoRaWAN frame without a MAC payload give the same
  // text, so the table cannot tell these two apart.
  const auto* mac = lw ? lw->GetMACPayload() : nullptr;
  return mac ? "FCnt " + std::to_string(mac->GetFCnt()) : "no MAC payload";
}

// MutableLoRaWAN selects the LoRaWAN case, which is what makes GetLoRaWAN non-null and opens the
// decoding path; this holds for a counter of 0 as well.
protocol::TxConfiguration LoRaWANTx(std::uint32_t fcnt) {
  protocol::TxConfiguration tx;
  tx.MutableLoRaWAN().FCnt = fcnt;
  return tx;
}

protocol::RxMetadata LoRaWANRx(std::uint32_t fcnt) {
  protocol::RxMetadata rx;
  rx.MutableLoRaWAN().FCnt = fcnt;
  return rx;
}

// Takes the message by value: decoding fills the copy's Message, and the fixture in the table
// keeps its own absent.
template <typename M>
std::pair<std::string, std::string> Unmarshal(M m) {
  crv::Status s = UnmarshalPayload(m);
  return {Text(s), Decoded(m.Message)};
}

// Without tx the option itself stays absent; a default tx gives an option without a LoRaWAN case.
// The two reach different early returns of the downlink overload.
DownlinkMessage Downlink(Bytes payload, std::optional<protocol::TxConfiguration> tx) {
  DownlinkMessage m;
  m.Payload = std::move(payload);
  if (tx) m.DownlinkOption.emplace().ProtocolConfiguration = *tx;
  return m;
}

TEST(UnmarshalPayloadTest, DecodesUnderEachMessagesCondition) {
  UplinkMessage up;
  up.Payload = kUp1;
  UplinkMessage up_lorawan = up;
  // 65537 is 65536 + 1, so its low 16 bits equal the counter 1 in kUp1. If this overload restored
  // counters, the result would be 65537 instead of the expected 1.
  up_lorawan.ProtocolMetadata = LoRaWANRx(65537);
  UplinkMessage up_short = up_lorawan;
  up_short.Payload = Bytes{0x40, 1, 2, 3};
  UplinkMessage up_case_without_record = up;
  // The LoRaWAN case is chosen here but holds no record, so GetLoRaWAN gives null and the message
  // counts as having no LoRaWAN metadata.
  up_case_without_record.ProtocolMetadata.Protocol = protocol::RxMetadata_LoRaWAN{};

  DeduplicatedUplinkMessage dedup;
  dedup.Payload = kUp1;
  dedup.ProtocolMetadata = LoRaWANRx(65537);
  DeduplicatedUplinkMessage dedup_zero = dedup;
  // The low 16 bits of 0 do not match the frame's 1, so the frame's own counter must stay.
  dedup_zero.ProtocolMetadata = LoRaWANRx(0);
  DeduplicatedUplinkMessage dedup_join = dedup;
  dedup_join.Payload = kJoinRequest;
  DeduplicatedUplinkMessage dedup_no_case;
  dedup_no_case.Payload = kUp1;

  DeviceActivationResponse answer;
  answer.Payload = kJoinAccept;
  DeviceActivationResponse answer_no_lorawan = answer;
  // Reaches the second half of the overload's condition: the option is there, its LoRaWAN
  // configuration is not.
  answer_no_lorawan.DownlinkOption.emplace();
  DeviceActivationResponse answer_lorawan = answer;
  answer_lorawan.DownlinkOption.emplace().ProtocolConfiguration = LoRaWANTx(70000);

  DeviceActivationRequest join;
  join.Payload = kJoinRequest;
  DeviceActivationRequest join_lorawan = join;
  join_lorawan.ProtocolMetadata = LoRaWANRx(5);
  DeduplicatedDeviceActivationRequest dedup_join_request;
  dedup_join_request.Payload = kJoinRequest;
  DeduplicatedDeviceActivationRequest dedup_join_request_lorawan = dedup_join_request;
  dedup_join_request_lorawan.ProtocolMetadata = LoRaWANRx(5);

  ActivationChallengeRequest challenge;
  challenge.Payload = kJoinRequest;
  // Its payload is never set, yet decoding is attempted, so the codec's length error is expected
  // rather than a silent success.
  ActivationChallengeResponse empty_challenge_answer;

  using Result = std::pair<std::string, std::string>;
  // The calls run while the array is being built, before the first comparison; a failed case
  // therefore does not keep later ones from running.
  struct Case {
    const char* name;
    Result got;
    Result want;
  } cases[] = {
      {"uplink without protocol case", Unmarshal(up), {"", "absent"}},
      {"uplink case without record", Unmarshal(up_case_without_record), {"", "absent"}},
      // The broker's uplink keeps the frame's counter.
      {"uplink", Unmarshal(up_lorawan), {"", "FCnt 1"}},
      {"uplink of 4 bytes", Unmarshal(up_short), {kShort, "absent"}},
      {"downlink without option", Unmarshal(Downlink(kDown4464, std::nullopt)), {"", "absent"}},
      {"downlink without LoRaWAN configuration",
       Unmarshal(Downlink(kDown4464, protocol::TxConfiguration{})),
       {"", "absent"}},
      {"downlink counter restored",
       Unmarshal(Downlink(kDown4464, LoRaWANTx(70000))),
       {"", "FCnt 70000"}},
      {"downlink counter 0", Unmarshal(Downlink(kDown4464, LoRaWANTx(0))), {"", "FCnt 4464"}},
      {"downlink counter of another frame",
       Unmarshal(Downlink(kDown4464, LoRaWANTx(70001))),
       {"", "FCnt 4464"}},
      {"downlink join accept",
       Unmarshal(Downlink(kJoinAccept, LoRaWANTx(70000))),
       {"", "no MAC payload"}},
      {"downlink without payload", Unmarshal(Downlink({}, LoRaWANTx(0))), {kShort, "absent"}},
      {"deduplicated uplink counter restored", Unmarshal(dedup), {"", "FCnt 65537"}},
      {"deduplicated uplink counter 0", Unmarshal(dedup_zero), {"", "FCnt 1"}},
      {"deduplicated join request", Unmarshal(dedup_join), {"", "no MAC payload"}},
      {"deduplicated uplink without case", Unmarshal(dedup_no_case), {"", "absent"}},
      {"answer without option", Unmarshal(answer), {"", "absent"}},
      {"answer option without LoRaWAN", Unmarshal(answer_no_lorawan), {"", "absent"}},
      {"answer", Unmarshal(answer_lorawan), {"", "no MAC payload"}},
      {"join without case", Unmarshal(join), {"", "absent"}},
      {"join", Unmarshal(join_lorawan), {"", "no MAC payload"}},
      {"deduplicated join without case", Unmarshal(dedup_join_request), {"", "absent"}},
      {"deduplicated join", Unmarshal(dedup_join_request_lorawan), {"", "no MAC payload"}},
      {"challenge", Unmarshal(challenge), {"", "no MAC payload"}},
      {"challenge answer without payload", Unmarshal(empty_challenge_answer), {kShort, "absent"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The operations common to every message that carries a frame.
template <typename M>
class PayloadOperationsTest : public ::testing::Test {
 protected:
  // A message whose condition for decoding holds.
  static M Decodable() {
    M m;
    // The requires tests pick the members that M has. The challenges have neither and need no
    // setup, since they are decoded without a condition.
    if constexpr (requires { m.ProtocolMetadata; }) m.ProtocolMetadata = LoRaWANRx(65537);
    if constexpr (requires { m.DownlinkOption; }) {
      m.DownlinkOption.emplace().ProtocolConfiguration = LoRaWANTx(65537);
    }
    return m;
  }
};

using FrameMessages = ::testing::Types<UplinkMessage, DownlinkMessage, DeviceActivationResponse,
                                       DeduplicatedUplinkMessage, DeviceActivationRequest,
                                       DeduplicatedDeviceActivationRequest,
                                       ActivationChallengeRequest, ActivationChallengeResponse>;
TYPED_TEST_SUITE(PayloadOperationsTest, FrameMessages);

TYPED_TEST(PayloadOperationsTest, AHeldMessageIsNeverReplaced) {
  TypeParam m = this->Decodable();
  m.Payload = kUp1;
  // An empty message differs from what kUp1 decodes to, so equality after the call proves that the
  // payload was not decoded over it.
  m.Message = runtime::Ptr<protocol::Message>(protocol::Message{});
  ASSERT_TRUE(UnmarshalPayload(m).ok());
  EXPECT_TRUE(m.Message->Equal(protocol::Message{}));

  // A decoding failure leaves the message absent and the rest as it was.
  TypeParam bad = this->Decodable();
  bad.Payload = Bytes{1, 2, 3, 4};
  // Taken before the call, because Equal must compare the failed message with its earlier state in
  // full, not just its Message.
  const TypeParam before = bad;
  EXPECT_EQ(Text(UnmarshalPayload(bad)), kShort);
  EXPECT_TRUE(bad.Equal(before));
}

TYPED_TEST(PayloadOperationsTest, MarshalFillsOnlyAPayloadNeverSet) {
  // Encoding this decoded frame must give back the 14 bytes of kUp1 exactly, which ties the two
  // directions together.
  const auto frame = protocol::MessageFromPayload(kUp1);
  ASSERT_TRUE(frame.ok());

  TypeParam nothing;
  ASSERT_TRUE(MarshalPayload(nothing).ok());
  EXPECT_FALSE(nothing.Payload);

  TypeParam fill;
  fill.Message = runtime::Ptr<protocol::Message>(*frame);
  ASSERT_TRUE(MarshalPayload(fill).ok());
  EXPECT_EQ(fill.Payload, kUp1);

  // A payload that is set but empty counts as held: it stays at zero bytes and the frame is not
  // encoded into it.
  TypeParam empty_set;
  empty_set.Payload = Bytes{};
  empty_set.Message = runtime::Ptr<protocol::Message>(*frame);
  ASSERT_TRUE(MarshalPayload(empty_set).ok());
  EXPECT_EQ(empty_set.Payload, Bytes{});

  // Payload and Message hold different frames here. Marshalling does not compare them; it reports
  // success and leaves the join request in place.
  TypeParam other;
  other.Payload = kJoinRequest;
  other.Message = runtime::Ptr<protocol::Message>(*frame);
  ASSERT_TRUE(MarshalPayload(other).ok());
  EXPECT_EQ(other.Payload, kJoinRequest);

  // A message without a protocol case must fail before anything is written, so the payload is
  // still unset afterwards.
  TypeParam no_case;
  no_case.Message = runtime::Ptr<protocol::Message>(protocol::Message{});
  EXPECT_EQ(Text(MarshalPayload(no_case)), "No LoRaWAN message to marshal");
  EXPECT_FALSE(no_case.Payload);
}

}  // namespace
}  // namespace crv::api::broker
