// Decoders meet bytes from radios: mutations of valid frames must never read out of bounds,
// crash or abort, and whatever decodes and encodes again must be stable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <span>

#include "lorawan/encoding.h"
#include "lorawan/phy_payload.h"
#include "testing/hex.h"
#include "testing/mutation.h"

namespace crv::lorawan {
namespace {

using test::FromHex;
using test::ToHex;

const AES128Key kKey = test::FromHex<AES128Key>("00112233445566778899aabbccddeeff");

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
void FeedAll(std::span<const std::uint8_t> in) {
  PHYPayload frame;
  if (frame.UnmarshalBinary(in).ok()) {
    (void)frame.MarshalJSON();
    (void)frame.MarshalText();
    auto again = frame.MarshalBinary();
    if (again.ok()) {
      // Decoding what was encoded is a fixed point after one round.
      PHYPayload second;
      ASSERT_TRUE(second.UnmarshalBinary(*again).ok()) << ToHex(in);
      auto third = second.MarshalBinary();
      ASSERT_TRUE(third.ok()) << ToHex(in);
      ASSERT_EQ(*third, *again) << ToHex(in);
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
  const std::string text(in.begin(), in.end());
  (void)eui.UnmarshalText(text);
  (void)utils::encoding::Base64Decode(text, utils::encoding::kBase64Padded);
  PHYPayload from_text;
  (void)from_text.UnmarshalText(internal::Base64Encode(in));
}

// Mutants that only this format's grammar makes likely: every FOptsLen of a data frame, and the
// identifiers that fix the lengths of MAC commands where commands may start.
void ForEachFieldMutation(const std::vector<std::uint8_t>& seed,
                          const std::function<void(std::span<const std::uint8_t>)>& f) {
  if (seed.size() > 5) {
    for (int len = 0; len < 16; ++len) {
      auto m = seed;
      m[5] = static_cast<std::uint8_t>((m[5] & 0xf0) | len);
      f(m);
    }
  }
  for (std::size_t i = 8; i < seed.size() && i < 24; ++i) {
    for (int cid : {0x00, 0x02, 0x03, 0x05, 0x06, 0x07, 0x0a, 0x0b, 0x80}) {
      auto m = seed;
      m[i] = static_cast<std::uint8_t>(cid);
      f(m);
    }
  }
}

TEST(Fuzz, MutatedFramesNeverBreakTheDecoders) {
  std::size_t inputs = 0;
  // Undecodable options each log a warning; the capture also swallows a sanitizer report, so set
  // CRV_FUZZ_VERBOSE to see one.
  const bool quiet = std::getenv("CRV_FUZZ_VERBOSE") == nullptr;
  if (quiet) ::testing::internal::CaptureStderr();
  const auto feed = [&](std::span<const std::uint8_t> m) {
    if (HasFatalFailure()) return;  // the first broken frame is the one to read
    FeedAll(m);
    ++inputs;
  };
  std::uint64_t seed = 20240611;
  for (const auto& valid : Seeds()) {
    FeedAll(valid);
    test::ForEachMutation(valid, seed++, feed);
    ForEachFieldMutation(valid, feed);
  }
  if (quiet) {
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("warning: unmarshal mac-command error"), std::string::npos);
  }
  EXPECT_GT(inputs, 3000u);
}

}  // namespace
}  // namespace crv::lorawan
