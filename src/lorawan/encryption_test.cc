#include <gtest/gtest.h>

#include "lorawan/phy_payload.h"
#include "testing/hex.h"

namespace crv::lorawan {
namespace {

using test::FromHex;
using test::ToHex;

const auto kAppSKey = FromHex<AES128Key>("ec925802ae430ca77fd3dd73cb2cc588");
const auto kAppKey = FromHex<AES128Key>("00112233445566778899aabbccddeeff");

PHYPayload Decode(std::string_view hex) {
  PHYPayload p;
  EXPECT_TRUE(p.UnmarshalBinary(FromHex(hex)).ok());
  return p;
}

const std::vector<std::uint8_t>& Bytes(const PHYPayload& p) {
  return p.MACPayload.As<MACPayload>()->FRMPayload.at(0).As<DataPayload>()->Bytes;
}

TEST(FRMPayloadEncryption, PublishedUplinkDecryptsToText) {
  PHYPayload p = Decode("40F17DBE4900020001954378762B11FF0D");
  ASSERT_TRUE(p.DecryptFRMPayload(kAppSKey).ok());
  const auto& clear = Bytes(p);
  EXPECT_EQ(std::string(clear.begin(), clear.end()), "test");
  ASSERT_TRUE(p.EncryptFRMPayload(kAppSKey).ok());
  EXPECT_EQ(ToHex(*p.MarshalBinary()), "40f17dbe4900020001954378762b11ff0d");
}

TEST(FRMPayloadEncryption, KeyStreamBlocksAndLengths) {
  const DevAddr addr({0x49, 0xbe, 0x7d, 0xf1});
  const std::vector<std::uint8_t> zeros(33, 0);
  auto stream = EncryptFRMPayload(kAppSKey, true, addr, 2, zeros);
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(stream->size(), 33u);
  // The key stream of n bytes is the first n bytes of the stream of any longer input: 16 bytes
  // use A_1 alone, 17 use A_1 and A_2.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 32u}) {
    auto part = EncryptFRMPayload(kAppSKey, true, addr, 2, std::vector<std::uint8_t>(n, 0));
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(*part, std::vector<std::uint8_t>(stream->begin(), stream->begin() + n)) << n;
  }
  // The blocks differ, and direction, address and the upper counter bits all enter the stream.
  EXPECT_NE(std::vector<std::uint8_t>(stream->begin(), stream->begin() + 16),
            std::vector<std::uint8_t>(stream->begin() + 16, stream->begin() + 32));
  for (auto other : {EncryptFRMPayload(kAppSKey, false, addr, 2, zeros),
                     EncryptFRMPayload(kAppSKey, true, DevAddr({0x49, 0xbe, 0x7d, 0xf0}), 2, zeros),
                     EncryptFRMPayload(kAppSKey, true, addr, 0x10002, zeros)}) {
    ASSERT_TRUE(other.ok());
    EXPECT_NE(*other, *stream);
  }
}

TEST(FRMPayloadEncryption, KeyStreamOverOneBlockMatchesAnOutsideComputation) {
  // Encrypting zeros gives the key stream. Computed with the openssl command line from the A
  // blocks (direction, address least significant byte first, counter little-endian, block index):
  //   echo 010000000000f17dbe49020000000001 010000000000f17dbe49020000000002 | tr -d ' ' |
  //     xxd -r -p | openssl enc -aes-128-ecb -nopad -K ec925802ae430ca77fd3dd73cb2cc588 | xxd -p
  //   echo 010000000001da1b0126785634120001 010000000001da1b0126785634120002 | tr -d ' ' |
  //     xxd -r -p | openssl enc -aes-128-ecb -nopad -K ec925802ae430ca77fd3dd73cb2cc588 | xxd -p
  struct Case {
    bool uplink;
    DevAddr addr;
    std::uint32_t fcnt;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {true, DevAddr({0x49, 0xbe, 0x7d, 0xf1}), 2, "e1260b024bb2816d42b7593702fed706 efacdf53"},
      {false, DevAddr({0x26, 0x01, 0x1b, 0xda}), 0x12345678,
       "82c494e1c21d7f11c7e0b5ee5a655977 5a3af470227f703425760c78e5174375"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> want = FromHex(c.stream);
    auto got = EncryptFRMPayload(kAppSKey, c.uplink, c.addr, c.fcnt,
                                 std::vector<std::uint8_t>(want.size(), 0));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(ToHex(*got), ToHex(want)) << want.size() << " bytes";
  }
}

TEST(FRMPayloadEncryption, TwiceGivesBackTheInput) {
  const DevAddr addr({0x26, 0x01, 0x1b, 0xda});
  std::vector<std::uint8_t> data(70);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto once = EncryptFRMPayload(kAppSKey, false, addr, 0xfffffff0, data);
  auto twice = EncryptFRMPayload(kAppSKey, false, addr, 0xfffffff0, *once);
  EXPECT_NE(*once, data);
  EXPECT_EQ(*twice, data);
  // Past the stack buffer of the key stream.
  std::vector<std::uint8_t> big(1000, 0xaa);
  auto big_once = EncryptFRMPayload(kAppSKey, true, addr, 1, big);
  EXPECT_EQ(*EncryptFRMPayload(kAppSKey, true, addr, 1, *big_once), big);
}

TEST(FRMPayloadEncryption, FrameOperations) {
  // No payload elements: nothing to do, whatever the port.
  PHYPayload empty = Decode(
      "40F17DBE49000200"
      "2B11FF0D");
  EXPECT_TRUE(empty.EncryptFRMPayload(kAppSKey).ok());

  // Port 0 and no payload bytes: decryption asks for exactly one element.
  PHYPayload port0_empty = Decode(
      "40F17DBE4900020000"
      "2B11FF0D");
  EXPECT_EQ(port0_empty.DecryptFRMPayload(kAppSKey).error().message(),
            "lorawan: exactly 1 Payload was expected in FRMPayload");

  // Port 0 with bytes: the clear bytes become MAC commands (uplink 0x02 has no payload).
  PHYPayload port0;
  port0.MHDR.MType = MType::UnconfirmedDataUp;
  auto mac = std::make_unique<MACPayload>();
  mac->FHDR.DevAddr = DevAddr({1, 2, 3, 4});
  mac->FPort = 0;
  mac->FRMPayload.emplace_back(std::make_unique<MACCommand>(CID::LinkCheckReq));
  mac->FRMPayload.emplace_back(std::make_unique<MACCommand>(CID::RXTimingSetupAns));
  port0.MACPayload = std::move(mac);
  ASSERT_TRUE(port0.EncryptFRMPayload(kAppSKey).ok());
  ASSERT_EQ(port0.MACPayload.As<MACPayload>()->FRMPayload.size(), 1u);
  EXPECT_NE(Bytes(port0), FromHex("0208"));
  ASSERT_TRUE(port0.DecryptFRMPayload(kAppSKey).ok());
  const auto& cmds = port0.MACPayload.As<MACPayload>()->FRMPayload;
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].As<MACCommand>()->CID, CID::LinkCheckReq);
  EXPECT_EQ(cmds[1].As<MACCommand>()->CID, CID::RXTimingSetupAns);

  // MAC commands need port 0; the frame stays as it was.
  PHYPayload port1 = port0;
  port1.MACPayload.As<MACPayload>()->FPort = 1;
  EXPECT_EQ(port1.EncryptFRMPayload(kAppSKey).error().message(),
            "lorawan: a MAC command is only allowed when FPort=0");
  EXPECT_EQ(port1.MACPayload.As<MACPayload>()->FRMPayload.size(), 2u);

  PHYPayload join;
  join.MACPayload = std::make_unique<JoinRequestPayload>();
  EXPECT_EQ(join.EncryptFRMPayload(kAppSKey).error().message(),
            "lorawan: MACPayload must be of type *MACPayload");
}

TEST(JoinAcceptEncryption, PublishedJoinAcceptDecrypts) {
  PHYPayload p = Decode("20493eeb51fba2116f810edb3742975142");
  ASSERT_NE(p.MACPayload.As<DataPayload>(), nullptr);
  ASSERT_TRUE(p.DecryptJoinAcceptPayload(kAppKey).ok());
  EXPECT_EQ(p.MIC.String(), "43485bbc");
  ASSERT_NE(p.MACPayload.As<JoinAcceptPayload>(), nullptr);
  EXPECT_TRUE(*p.ValidateMIC(kAppKey));

  // Back on the network side: encrypting gives the bytes on air again.
  ASSERT_TRUE(p.EncryptJoinAcceptPayload(kAppKey).ok());
  EXPECT_EQ(ToHex(*p.MarshalBinary()), "20493eeb51fba2116f810edb3742975142");
}

TEST(JoinAcceptEncryption, NetworkSideRoundTripWithAndWithoutCFList) {
  for (bool with_cflist : {false, true}) {
    PHYPayload p;
    p.MHDR.MType = MType::JoinAccept;
    auto ja = std::make_unique<JoinAcceptPayload>();
    ja->AppNonce = AppNonce({0x37, 0x63, 0x38});
    ja->NetID = NetID({0xaa, 0xbb, 0xcc});
    ja->DevAddr = DevAddr({0x26, 0x01, 0x1b, 0xda});
    ja->DLSettings = {.RX2DataRate = 3, .RX1DROffset = 1};
    ja->RXDelay = 1;
    if (with_cflist) ja->CFList = CFList{{867100000, 867300000, 867500000, 867700000, 867900000}};
    const JoinAcceptPayload clear = *ja;
    p.MACPayload = std::move(ja);
    ASSERT_TRUE(p.SetMIC(kAppKey).ok());
    const MIC mic = p.MIC;

    ASSERT_TRUE(p.EncryptJoinAcceptPayload(kAppKey).ok());
    ASSERT_NE(p.MACPayload.As<DataPayload>(), nullptr);
    EXPECT_EQ(p.MACPayload.As<DataPayload>()->Bytes.size(), with_cflist ? 28u : 12u);
    EXPECT_NE(p.MIC, mic);

    PHYPayload device;
    ASSERT_TRUE(device.UnmarshalBinary(*p.MarshalBinary()).ok());
    ASSERT_TRUE(device.DecryptJoinAcceptPayload(kAppKey).ok());
    EXPECT_EQ(device.MIC, mic);
    EXPECT_EQ(*device.MACPayload.As<JoinAcceptPayload>(), clear);
    EXPECT_TRUE(*device.ValidateMIC(kAppKey));
  }
}

TEST(JoinAcceptEncryption, Errors) {
  PHYPayload data = Decode("40F17DBE4900020001954378762B11FF0D");
  EXPECT_EQ(data.EncryptJoinAcceptPayload(kAppKey).error().message(),
            "lorawan: MACPayload value must be of type *JoinAcceptPayload");
  EXPECT_EQ(data.DecryptJoinAcceptPayload(kAppKey).error().message(),
            "lorawan: MACPayload must be of type *DataPayload");

  PHYPayload odd = Decode(
      "20"
      "493eeb51fba2116f810edb"
      "37429751");  // 11 + 4 bytes
  EXPECT_EQ(odd.DecryptJoinAcceptPayload(kAppKey).error().message(),
            "lorawan: plaintext must be a multiple of 16 bytes");

  // 44 bytes and the code decrypt, but are no join accept: payload and code are replaced anyway.
  PHYPayload long_body;
  long_body.MHDR.MType = MType::JoinAccept;
  long_body.MACPayload = std::make_unique<DataPayload>(std::vector<std::uint8_t>(44));
  EXPECT_EQ(long_body.DecryptJoinAcceptPayload(kAppKey).error().message(),
            "lorawan: 12 or 28 bytes of data are expected (28 bytes if CFList is present)");
  EXPECT_NE(long_body.MACPayload.As<JoinAcceptPayload>(), nullptr);

  PHYPayload bad_delay;
  bad_delay.MHDR.MType = MType::JoinAccept;
  auto ja = std::make_unique<JoinAcceptPayload>();
  ja->RXDelay = 16;
  bad_delay.MACPayload = std::move(ja);
  EXPECT_EQ(bad_delay.EncryptJoinAcceptPayload(kAppKey).error().message(),
            "lorawan: the max value of RXDelay is 15");
}

}  // namespace
}  // namespace crv::lorawan
