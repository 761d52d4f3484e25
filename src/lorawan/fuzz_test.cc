// Decoders meet bytes from radios: mutations of valid frames must never read out of bounds,
// crash or abort, and whatever decodes and encodes again must be stable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "lorawan/encoding.h"
#include "lorawan/phy_payload.h"
#include "lorawan/testing.h"

namespace crv::lorawan {
namespace {

using test::FromHex;
using test::ToHex;

const AES128Key kKey = test::Key<AES128Key>("00112233445566778899aabbccddeeff");

// Valid examples of every shape the codec reads.
std::vector<std::vector<std::uint8_t>> Seeds() {
  std::vector<std::string> hex = {
      "40f17dbe4900020001954378762b11ff0d",                  // data uplink
      "20493eeb51fba2116f810edb3742975142",                  // encrypted join accept
      "00 0807060504030201 1817161514131211 8ef1 01020304",  // join request
      "40 f17dbe49 05 0200 0307 06ff20 01 aabbcc 01020304",  // uplink with answers
      "60 f17dbe49 0f 0200 0352070001 0500d2ad84 07 03184f8450 0930 02 01020304",  // requests
      "60 f17dbe49 00 0200 00 020a14 0a01ffffff 01020304",  // port-0 downlink
      "80 f17dbe49 00 0200 00 0307 0a03 01020304",          // port-0 uplink
      "c0 f17dbe49 03 0200 020a14 2b11ff0d",                // RFU downlink
      "e0 f17dbe49 00 0200 01 aabb 2b11ff0d",               // proprietary
      "20 030201 060504 da1b0126 32 05 184f84e85684b85e84886684586e84 00 01020304",  // clear
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& h : hex) out.push_back(FromHex(h));
  return out;
}

template <typename T>
void TryPayload(std::span<const std::uint8_t> data) {
  T p;
  (void)p.UnmarshalBinary(data);
  std::string json;
  p.AppendJSON(json);
  (void)p.MarshalBinary();
}

// Every decoder of the codec, and what a receiver does next with a decoded frame.
void FeedAll(const std::vector<std::uint8_t>& data) {
  std::span<const std::uint8_t> in(data);
  PHYPayload frame;
  if (frame.UnmarshalBinary(in).ok()) {
    (void)frame.MarshalJSON();
    (void)frame.MarshalText();
    auto again = frame.MarshalBinary();
    if (again.ok()) {
      // Decoding what was encoded is a fixed point after one round.
      PHYPayload second;
      ASSERT_TRUE(second.UnmarshalBinary(*again).ok()) << ToHex(data);
      auto third = second.MarshalBinary();
      ASSERT_TRUE(third.ok()) << ToHex(data);
      ASSERT_EQ(*third, *again) << ToHex(data);
    }
    (void)frame.ValidateMIC(kKey);
    PHYPayload f1 = frame;
    (void)f1.DecryptFRMPayload(kKey);
    (void)f1.MarshalJSON();
    PHYPayload f2 = frame;
    if (f2.DecryptJoinAcceptPayload(kKey).ok()) {
      (void)f2.ValidateMIC(kKey);
      (void)f2.MarshalBinary();
    }
    PHYPayload f3 = frame;
    (void)f3.DecodeFRMPayloadToMACCommands();
    (void)f3.SetMIC(kKey);
  }
  for (bool uplink : {false, true}) {
    MACPayload mac;
    (void)mac.UnmarshalBinary(uplink, in);
    FHDR fhdr;
    (void)fhdr.UnmarshalBinary(uplink, in);
    MACCommand cmd;
    (void)cmd.UnmarshalBinary(uplink, in);
    std::vector<MACCommand> cmds;
    (void)DecodeMACCommands(uplink, in, cmds);
    for (const auto& c : cmds) (void)c.MarshalBinary();
    JoinRequestPayload jr;
    (void)jr.UnmarshalBinary(uplink, in);
    JoinAcceptPayload ja;
    if (ja.UnmarshalBinary(uplink, in).ok()) (void)ja.MarshalBinary();
  }
  DLSettings dl;
  (void)dl.UnmarshalBinary(in);
  CFList cf;
  (void)cf.UnmarshalBinary(in);
  MHDR mhdr;
  (void)mhdr.UnmarshalBinary(in);
  FCtrl fctrl;
  (void)fctrl.UnmarshalBinary(in);
  ChMask mask;
  (void)mask.UnmarshalBinary(in);
  Redundancy red;
  (void)red.UnmarshalBinary(in);
  TryPayload<LinkCheckAnsPayload>(in);
  TryPayload<LinkADRReqPayload>(in);
  TryPayload<LinkADRAnsPayload>(in);
  TryPayload<DutyCycleReqPayload>(in);
  TryPayload<RX2SetupReqPayload>(in);
  TryPayload<RX2SetupAnsPayload>(in);
  TryPayload<DevStatusAnsPayload>(in);
  TryPayload<NewChannelReqPayload>(in);
  TryPayload<NewChannelAnsPayload>(in);
  TryPayload<RXTimingSetupReqPayload>(in);
  TryPayload<TXParamSetupReqPayload>(in);
  TryPayload<DLChannelReqPayload>(in);
  TryPayload<DLChannelAnsPayload>(in);
  DevAddr addr;
  (void)addr.UnmarshalBinary(in);
  EUI64 eui;
  (void)eui.UnmarshalBinary(in);
  const std::string text(data.begin(), data.end());
  (void)eui.UnmarshalText(text);
  (void)utils::encoding::Base64Decode(text, utils::encoding::kBase64Padded);
  PHYPayload from_text;
  (void)from_text.UnmarshalText(internal::Base64Encode(in));
}

std::vector<std::vector<std::uint8_t>> Mutations(const std::vector<std::uint8_t>& seed,
                                                 std::mt19937& rng) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t n = 0; n <= seed.size(); ++n) out.emplace_back(seed.begin(), seed.begin() + n);
  for (std::size_t i = 0; i < seed.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto m = seed;
      m[i] ^= static_cast<std::uint8_t>(1u << bit);
      out.push_back(std::move(m));
    }
  }
  // FOptsLen of a data frame, and the identifier bytes that fix command lengths.
  if (seed.size() > 5) {
    for (int len = 0; len < 16; ++len) {
      auto m = seed;
      m[5] = static_cast<std::uint8_t>((m[5] & 0xf0) | len);
      out.push_back(std::move(m));
    }
  }
  for (std::size_t i = 8; i < seed.size() && i < 24; ++i) {
    for (int cid : {0x00, 0x02, 0x03, 0x05, 0x06, 0x07, 0x0a, 0x0b, 0x80}) {
      auto m = seed;
      m[i] = static_cast<std::uint8_t>(cid);
      out.push_back(std::move(m));
    }
  }
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> tail(1, 40);
  for (int k = 0; k < 24; ++k) {
    std::vector<std::uint8_t> m(seed.begin(), seed.begin() + (k % (seed.size() + 1)));
    for (std::size_t t = tail(rng); t > 0; --t) m.push_back(static_cast<std::uint8_t>(byte(rng)));
    out.push_back(std::move(m));
  }
  return out;
}

TEST(Fuzz, MutatedFramesNeverBreakTheDecoders) {
  std::mt19937 rng(20240611);
  std::size_t inputs = 0;
  // Undecodable options each log a warning; the capture also swallows a sanitizer report, so set
  // CRV_FUZZ_VERBOSE to see one.
  const bool quiet = std::getenv("CRV_FUZZ_VERBOSE") == nullptr;
  if (quiet) ::testing::internal::CaptureStderr();
  for (const auto& seed : Seeds()) {
    FeedAll(seed);
    for (const auto& m : Mutations(seed, rng)) {
      FeedAll(m);
      ++inputs;
      if (HasFatalFailure()) break;
    }
    if (HasFatalFailure()) break;
  }
  if (quiet) {
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("warning: unmarshal mac-command error"), std::string::npos);
  }
  EXPECT_GT(inputs, 3000u);
}

}  // namespace
}  // namespace crv::lorawan
