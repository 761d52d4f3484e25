/*
 * Checks the integrity codes through SetMIC and ValidateMIC, starting mostly from one sample
 * uplink frame with a known key and code. The tests change one input at a time (key, code,
 * counter, frame type, payload) and look at whether the code follows. One test rebuilds the code
 * independently from AESCMAC, and the last covers frames for which no code can be computed.
 */
#include <gtest/gtest.h>

#include <map>

#include "lorawan/aes.h"
#include "lorawan/phy_payload.h"
#include "testing/hex.h"

namespace crv::lorawan {
namespace {

using test::FromHex;
using test::ToHex;

const auto kNwkSKey = FromHex<AES128Key>("44024241ed4ce9a68c6a8bc055233fd3");

PHYPayload Decode(std::string_view hex) {
  PHYPayload p;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_TRUE(p.UnmarshalBinary(FromHex(hex)).ok());
  return p;
}

TEST(MIC, PublishedUplinkChecksAndSigns) {
  PHYPayload p = Decode("40F17DBE4900020001954378762B11FF0D");
  auto ok = p.ValidateMIC(kNwkSKey);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);

  // Cleared first, so that the expected text can only come from SetMIC.
  p.MIC = {};
  ASSERT_TRUE(p.SetMIC(kNwkSKey).ok());
  EXPECT_EQ(p.MIC.String(), "2b11ff0d");

  // Any other key, or a single flipped bit of the code, is a mismatch and no error.
  auto wrong = p.ValidateMIC(FromHex<AES128Key>("00000000000000000000000000000001"));
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(*wrong);
  p.MIC.bytes[3] ^= 0x01;
  EXPECT_FALSE(*p.ValidateMIC(kNwkSKey));
}

TEST(MIC, UsesTheFull32BitCounter) {
  PHYPayload p = Decode("40F17DBE4900020001954378762B11FF0D");
  auto* mac = p.MACPayload.As<MACPayload>();
  // The low half is still 2, as in the sample, so the encoded counter bytes do not change while
  // the code does.
  mac->FHDR.FCnt = 0x10002;
  ASSERT_TRUE(p.SetMIC(kNwkSKey).ok());
  const auto wire = *p.MarshalBinary();
  // Only the low 16 bits travel.
  EXPECT_EQ(wire[6], 0x02);
  // Byte 0 is the MHDR, 1 to 4 the address, 5 the control byte, and 6 and 7 the counter, low byte
  // first.
  EXPECT_EQ(wire[7], 0x00);

  PHYPayload received;
  ASSERT_TRUE(received.UnmarshalBinary(wire).ok());
  // The decoded counter is 2, not 0x10002, so B0 differs until the upper bits are put back.
  EXPECT_FALSE(*received.ValidateMIC(kNwkSKey));
  received.MACPayload.As<MACPayload>()->FHDR.FCnt = 0x10002;
  EXPECT_TRUE(*received.ValidateMIC(kNwkSKey));
}

TEST(MIC, DirectionFollowsTheFrameType) {
  // The code computed by hand over B0 and the message, with the direction byte of each type.
  const std::map<int, std::uint8_t> direction = {{0, 0}, {1, 1}, {2, 0}, {3, 1},
                                                 {4, 0}, {5, 1}, {6, 1}, {7, 1}};
  for (const auto& [type, dir] : direction) {
    PHYPayload p = Decode("40F17DBE4900020001954378762B11FF0D");
    // Only the header changes and the payload stays a MACPayload, so even the two join types go
    // through the data-frame computation.
    p.MHDR.MType = static_cast<MType>(type);
    const auto wire = *p.MarshalBinary();
    const std::vector<std::uint8_t> msg(wire.begin(), wire.end() - 4);
    // These are 15 bytes; the message length pushed below is the sixteenth.
    std::vector<std::uint8_t> b0 = FromHex("49 00000000 00 F17DBE49 02000000 00");
    b0[5] = dir;
    b0.push_back(static_cast<std::uint8_t>(msg.size()));
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(AESCMAC(kNwkSKey, {b0, msg}, tag).ok());
    ASSERT_TRUE(p.SetMIC(kNwkSKey).ok());
    EXPECT_EQ(p.MIC.String(), ToHex(std::vector<std::uint8_t>(tag.begin(), tag.begin() + 4)))
        << "type " << type;
  }
}

TEST(MIC, JoinRequestCodeCoversHeaderAndBody) {
  PHYPayload p;
  p.MHDR.MType = MType::JoinRequest;
  auto jr = std::make_unique<JoinRequestPayload>();
  jr->AppEUI = FromHex<EUI64>("0102030405060708");
  jr->DevEUI = FromHex<EUI64>("1112131415161718");
  jr->DevNonce = FromHex<DevNonce>("2122");
  p.MACPayload = std::move(jr);
  const auto key = FromHex<AES128Key>("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(p.SetMIC(key).ok());
  EXPECT_TRUE(*p.ValidateMIC(key));
  // One flipped bit in the body must change the code, while the header byte and the key stay the
  // same.
  p.MACPayload.As<JoinRequestPayload>()->DevNonce.bytes[1] ^= 1;
  EXPECT_FALSE(*p.ValidateMIC(key));
}

TEST(MIC, PayloadVariantErrors) {
  struct Case {
    std::string name;
    PHYPayload frame;
    std::string error;
  };
  PHYPayload none;
  PHYPayload encrypted_accept;
  encrypted_accept.MHDR.MType = MType::JoinAccept;
  encrypted_accept.MACPayload = std::make_unique<DataPayload>(std::vector<std::uint8_t>(12));
  PHYPayload bad_options = Decode("40F17DBE4900020001954378762B11FF0D");
  // The command has an identifier that does not encode, so the failure comes from serializing the
  // payload and not from its type.
  bad_options.MACPayload.As<MACPayload>()->FHDR.FOpts.emplace_back(static_cast<CID>(0x0b));
  for (const Case& c : {
           Case{"no payload", none, "lorawan: MACPayload should not be empty"},
           Case{"encrypted join accept", encrypted_accept,
                "lorawan: MACPayload should be of type *MACPayload"},
           Case{"frame that does not encode", bad_options, "lorawan: invalid CID b"},
       }) {
    // SetMIC needs a mutable frame and c is const. The copy clones the payload, so the original
    // remains for the comparison below.
    PHYPayload f = c.frame;
    EXPECT_EQ(f.SetMIC(kNwkSKey).error().message(), c.error) << c.name;
    EXPECT_EQ(f.ValidateMIC(kNwkSKey).error().message(), c.error) << c.name;
    // A failed computation must leave the stored code untouched.
    EXPECT_EQ(f.MIC, c.frame.MIC) << c.name;
  }
}

}  // namespace
}  // namespace crv::lorawan
