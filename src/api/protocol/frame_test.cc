/*
 * Tests the conversions between frame bytes and messages, the counter restoring and the two fill
 * steps. Two fixed frames serve throughout: a data uplink, which has a counter, and a join
 * request, which has none. Errors are compared by their full text, so a reworded codec message
 * fails here too.
 */
#include "api/protocol/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/protocol/message.h"
#include "utils/errors/errors.h"

namespace crv::api::protocol {
namespace {

// Takes ints so that the frames can be written as plain literals; each is cut to its low 8 bits.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<std::uint8_t> out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// An unconfirmed data uplink of 01020304 with counter 1, port 10, one payload byte.
const std::vector<std::uint8_t> kDataUp =
    Bytes({0x40, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01, 0x00, 0x0A, 0xAB, 0x01, 0x02, 0x03, 0x04});
// A join request.
const std::vector<std::uint8_t> kJoinRequest =
    Bytes({0x00, 1,    2,    3,    4,    5,    6,    7,    8,    0x11, 0x12, 0x13,
           0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x01, 0x02, 0x03, 0x04});

std::string Text(const crv::Error& e) { return e ? e.message() : ""; }

// The fallback is a value that no test expects, so a message without a MAC payload fails the
// comparison instead of passing as counter 0.
std::uint32_t FCnt(const Message& m) {
  const auto* mac = m.GetLoRaWAN() ? m.GetLoRaWAN()->GetMACPayload() : nullptr;
  return mac ? mac->GetFCnt() : 0xDEADBEEF;
}

TEST(FrameTest, MessageFromPayload) {
  auto up = MessageFromPayload(kDataUp);
  ASSERT_TRUE(up.ok()) << Text(up.error());
  ASSERT_NE(up->GetLoRaWAN(), nullptr);
  EXPECT_EQ(up->GetLoRaWAN()->GetMType(), lorawan::MType::UNCONFIRMED_UP);
  EXPECT_EQ(FCnt(*up), 1u);
  EXPECT_EQ(up->GetLoRaWAN()->GetMIC(), Bytes({1, 2, 3, 4}));

  auto join = MessageFromPayload(kJoinRequest);
  ASSERT_TRUE(join.ok());
  EXPECT_NE(join->GetLoRaWAN()->GetJoinRequestPayload(), nullptr);

  // The codec's errors come as they are.
  EXPECT_EQ(Text(MessageFromPayload({}).error()),
            "lorawan: at least 5 bytes needed to decode PHYPayload");
  // Four bytes are one short of the smallest frame, a header byte and a four-byte MIC.
  EXPECT_EQ(Text(MessageFromPayload(Bytes({0x40, 1, 2, 3})).error()),
            "lorawan: at least 5 bytes needed to decode PHYPayload");
  // Six bytes pass that first check, but header and MIC take five of them and leave one for an
  // FHDR that needs seven.
  EXPECT_EQ(Text(MessageFromPayload(Bytes({0x40, 1, 2, 3, 4, 5})).error()),
            "lorawan: at least 7 bytes needed to decode FHDR");
}

TEST(FrameTest, PayloadFromMessage) {
  auto up = MessageFromPayload(kDataUp);
  ASSERT_TRUE(up.ok());
  auto back = PayloadFromMessage(&*up);
  ASSERT_TRUE(back.ok()) << Text(back.error());
  // Compares the whole frame, MIC included: no key is involved, so the MIC has to be carried
  // through and not computed.
  EXPECT_EQ(*back, kDataUp);

  Message no_case;
  Message empty_case;
  empty_case.Protocol = Message_LoRaWAN{};
  for (const Message* m : std::initializer_list<const Message*>{nullptr, &no_case, &empty_case}) {
    auto r = PayloadFromMessage(m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No LoRaWAN message to marshal");
    // An error made with New has no specific type, and this pins that callers see it as such.
    EXPECT_EQ(utils::errors::GetErrType(r.error()), "unknown");
  }
  // Here the frame exists but has no payload, so PayloadFromMessage gets past its own check and
  // the codec is the one to refuse.
  Message no_payload;
  InitLoRaWAN(no_payload);
  EXPECT_EQ(Text(PayloadFromMessage(&no_payload).error()), "lorawan: MACPayload should not be nil");
}

// Each case writes a frame counter, restores from the full one and reads the result back. 70000 is
// 65536 + 4464, so it agrees with a frame counter of 4464; 4463 differs in the low bits and is
// refused.
TEST(FrameTest, RestoreFCntOnlyWhereTheLowBitsAgree) {
  struct Case {
    const char* name;
    std::uint32_t frame;  // the counter the frame carries
    std::uint32_t full;
    std::uint32_t want;
  } cases[] = {
      {"full counter restored", 1, 65537, 65537},
      {"a wider downlink counter", 4464, 70000, 70000},
      {"zero leaves the frame's", 1, 0, 1},
      {"the same 16 bits", 7, 7, 7},
      {"another frame's counter is not taken", 1, 65538, 1},
      {"nor a smaller one", 4464, 4463, 4464},
  };
  for (const auto& c : cases) {
    Message m;
    InitLoRaWAN(m).MutableMACPayload().FHDR.FCnt = c.frame;
    RestoreFCnt(m, c.full);
    EXPECT_EQ(FCnt(m), c.want) << c.name;
  }

  // Frames without a MAC payload and messages without a frame stay as they are.
  auto join = MessageFromPayload(kJoinRequest);
  ASSERT_TRUE(join.ok());
  const Message before = *join;
  // A nonzero counter gets past the early return for 0, so it is the missing MAC payload that
  // stops the call.
  RestoreFCnt(*join, 70000);
  EXPECT_TRUE(join->Equal(before));
  Message none;
  RestoreFCnt(none, 1);
  EXPECT_TRUE(none.Equal(Message{}));
}

TEST(FrameTest, DecodeAndEncodeKeepWhatIsHeld) {
  std::optional<std::vector<std::uint8_t>> payload = kDataUp;
  runtime::Ptr<Message> message;
  // The low 16 bits of 65537 are 1, the counter in kDataUp, so the full value is taken.
  ASSERT_TRUE(DecodePayload(payload, message, 65537).ok());
  ASSERT_TRUE(message);
  EXPECT_EQ(FCnt(*message), 65537u);

  // A held message is not replaced, whatever the payload holds.
  payload = kJoinRequest;
  ASSERT_TRUE(DecodePayload(payload, message).ok());
  // Had the join request been decoded, FCnt would give its fallback value here.
  EXPECT_EQ(FCnt(*message), 65537u);

  // A failure leaves the message absent; an absent payload decodes as no bytes.
  runtime::Ptr<Message> none;
  EXPECT_EQ(Text(DecodePayload(std::nullopt, none).error()),
            "lorawan: at least 5 bytes needed to decode PHYPayload");
  EXPECT_FALSE(none);

  // Encoding fills only a payload that was never set.
  std::optional<std::vector<std::uint8_t>> out;
  // A null message is no error: there is nothing to encode, and the payload stays unset.
  ASSERT_TRUE(EncodePayload(out, runtime::Ptr<Message>()).ok());
  EXPECT_FALSE(out);
  runtime::Ptr<Message> up(*MessageFromPayload(kDataUp));
  ASSERT_TRUE(EncodePayload(out, up).ok());
  EXPECT_EQ(out, kDataUp);
  // Set but with no bytes, which is not the same as unset: encoding must leave it alone although a
  // message is held.
  std::optional<std::vector<std::uint8_t>> empty_set = std::vector<std::uint8_t>{};
  ASSERT_TRUE(EncodePayload(empty_set, up).ok());
  EXPECT_EQ(empty_set, std::vector<std::uint8_t>{});
  std::optional<std::vector<std::uint8_t>> unset;
  // The message is held but has no LoRaWAN case, so encoding is tried and fails.
  EXPECT_EQ(Text(EncodePayload(unset, runtime::Ptr<Message>(Message{})).error()),
            "No LoRaWAN message to marshal");
  EXPECT_FALSE(unset);
}

}  // namespace
}  // namespace crv::api::protocol
