/*
 * Pins down the join payloads' wire bytes, error texts and JSON output with literal expectations.
 * Payloads are built from fields, encoded, compared with hex strings and in places decoded back
 * into fresh objects. The error cases also fix the order of the checks and the rule that a failed
 * encode leaves the output vector's length unchanged.
 */
#include "lorawan/join.h"

#include <gtest/gtest.h>

#include "testing/hex.h"

namespace crv::lorawan {
namespace {

using test::FromHex;
using test::ToHex;

// Valid baseline that other tests modify. The bytes within each identifier differ, so a missing
// reversal shows up in the expected hex.
JoinAcceptPayload Accept() {
  JoinAcceptPayload ja;
  ja.AppNonce = AppNonce({0x01, 0x02, 0x03});
  ja.NetID = NetID({0x04, 0x05, 0x06});
  ja.DevAddr = DevAddr({0x26, 0x01, 0x1b, 0xda});
  ja.DLSettings = {.RX2DataRate = 2, .RX1DROffset = 3};
  ja.RXDelay = 5;
  return ja;
}

TEST(JoinRequestPayload, WireOrderAndLength) {
  JoinRequestPayload jr;
  jr.AppEUI = EUI64({1, 2, 3, 4, 5, 6, 7, 8});
  jr.DevEUI = EUI64({0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18});
  jr.DevNonce = DevNonce({0xf1, 0x8e});
  // Each group is one field with its bytes reversed: AppEUI, DevEUI, then DevNonce, where f1 8e
  // becomes 8e f1.
  const auto wire = FromHex("0807060504030201 1817161514131211 8ef1");
  EXPECT_EQ(*jr.MarshalBinary(), wire);

  JoinRequestPayload back;
  ASSERT_TRUE(back.UnmarshalBinary(true, wire).ok());
  EXPECT_EQ(back, jr);
  // One byte short, one byte long and empty: the length must match exactly.
  for (std::size_t n : {17u, 19u, 0u}) {
    EXPECT_EQ(back.UnmarshalBinary(true, std::vector<std::uint8_t>(n)).error().message(),
              "lorawan: 18 bytes of data are expected")
        << n;
  }
}

TEST(JoinAcceptPayload, WireOrderWithAndWithoutCFList) {
  JoinAcceptPayload ja = Accept();
  // The last two bytes are the settings, offset 3 in the high bits and data rate 2 in the low
  // ones, followed by the delay of 5.
  const std::string clear = "030201 060504 da1b0126 32 05";
  EXPECT_EQ(ToHex(*ja.MarshalBinary()), ToHex(FromHex(clear)));

  ja.CFList = CFList{{867100000, 867300000, 867500000, 867700000, 867900000}};
  const auto with_list = *ja.MarshalBinary();
  ASSERT_EQ(with_list.size(), 28u);
  // Skips the 12 fixed bytes. The first entry is 867100000 / 100 = 8671000 = 0x844f18, low byte
  // first, and the closing 00 is the filler byte.
  EXPECT_EQ(ToHex(std::vector<std::uint8_t>(with_list.begin() + 12, with_list.end())),
            "184f84e85684b85e84886684586e84"
            "00");

  JoinAcceptPayload back;
  ASSERT_TRUE(back.UnmarshalBinary(false, with_list).ok());
  EXPECT_EQ(back, ja);
  JoinAcceptPayload short_back;
  ASSERT_TRUE(short_back.UnmarshalBinary(false, FromHex(clear)).ok());
  EXPECT_FALSE(short_back.CFList.has_value());
}

TEST(JoinAcceptPayload, DecodingIsLaxWhereEncodingIsStrict) {
  // Bit 7 of DLSettings is ignored and RXDelay is not masked, so such a frame reads but does
  // not encode again.
  JoinAcceptPayload ja;
  // The settings byte ff has bit 7 set, and the delay 1f is 31, above the encoding limit of 15.
  ASSERT_TRUE(ja.UnmarshalBinary(false, FromHex("000000 000000 00000000 ff 1f")).ok());
  EXPECT_EQ(ja.DLSettings.RX1DROffset, 7);
  EXPECT_EQ(ja.DLSettings.RX2DataRate, 15);
  EXPECT_EQ(ja.RXDelay, 31);
  EXPECT_EQ(ja.MarshalBinary().error().message(), "lorawan: the max value of RXDelay is 15");
  // With the delay back in range, byte 10 shows that bit 7 was dropped on reading: ff comes back
  // as 7f.
  ja.RXDelay = 15;
  EXPECT_EQ(ja.MarshalBinary()->at(10), 0x7f);

  // Lengths on either side of the two accepted ones, 12 and 28.
  for (std::size_t n : {11u, 13u, 27u, 29u}) {
    EXPECT_EQ(ja.UnmarshalBinary(false, std::vector<std::uint8_t>(n)).error().message(),
              "lorawan: 12 or 28 bytes of data are expected (28 bytes if CFList is present)")
        << n;
  }
}

TEST(JoinAcceptPayload, EncodingErrorsInOrder) {
  struct Case {
    std::string name;
    std::function<void(JoinAcceptPayload&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"RXDelay first",
       [](JoinAcceptPayload& j) {
         // Both fields are out of range, so the expected text proves that the delay is checked
         // first.
         j.RXDelay = 16;
         j.DLSettings.RX2DataRate = 16;
       },
       "lorawan: the max value of RXDelay is 15"},
      {"RX2DataRate",
       [](JoinAcceptPayload& j) {
         // Both settings are too large; the data rate error must win.
         j.DLSettings = {16, 8};
       },
       "lorawan: max value of RX2DataRate is 15"},
      {"RX1DROffset", [](JoinAcceptPayload& j) { j.DLSettings.RX1DROffset = 8; },
       "lorawan: max value of RX1DROffset is 7"},
      {"frequency not a multiple of 100",
       [](JoinAcceptPayload& j) {
         // The first entry fails the multiple test before the second, which is too large, is
         // reached.
         j.CFList = CFList{{868100050, 1677721600}};
       },
       "lorawan: frequency must be a multiple of 100"},
      {"frequency too large",
       [](JoinAcceptPayload& j) {
         // Entries are checked in index order: the second is 2^24 hundreds, one over the limit,
         // and is reported ahead of the third, which is not a multiple of 100.
         j.CFList = CFList{{867100000, 1677721600, 868100050}};
       },
       "lorawan: max value of frequency is 2^24-1"},
  };
  for (const Case& c : cases) {
    JoinAcceptPayload ja = Accept();
    c.change(ja);
    // The byte already present shows that a failure cuts back to the caller's length and not to
    // empty.
    std::vector<std::uint8_t> out = {0xaa};
    EXPECT_EQ(ja.AppendBinary(out).error().message(), c.error) << c.name;
    EXPECT_EQ(out.size(), 1u) << c.name << ": no bytes on failure";
  }
  JoinAcceptPayload top = Accept();
  // The highest encodable frequency, (2^24 - 1) * 100; the four unset entries are zero and pass
  // too.
  top.CFList = CFList{{1677721500}};
  EXPECT_TRUE(top.MarshalBinary().ok());
}

TEST(DLSettingsAndCFList, OnTheirOwn) {
  DLSettings dl;
  ASSERT_TRUE(dl.UnmarshalBinary(FromHex("ff")).ok());
  EXPECT_EQ(dl, (DLSettings{15, 7}));
  EXPECT_EQ(*dl.MarshalBinary(), FromHex("7f"));
  EXPECT_EQ(dl.UnmarshalBinary(FromHex("0000")).error().message(),
            "lorawan: 1 byte of data is expected");

  CFList list;
  EXPECT_EQ(list.UnmarshalBinary(std::vector<std::uint8_t>(15)).error().message(),
            "lorawan: 16 bytes of data are expected");
  // The sixteenth byte is ignored on reading and zero on writing.
  ASSERT_TRUE(list.UnmarshalBinary(FromHex("184f84 000000 000000 000000 ffffff ee")).ok());
  // ffffff is the largest 3-byte value, 16777215, and times 100 gives 1677721500.
  EXPECT_EQ(list, (CFList{{867100000, 0, 0, 0, 1677721500}}));
  EXPECT_EQ(ToHex(*list.MarshalBinary()), "184f84000000000000000000ffffff00");
}

TEST(JoinPayloads, JSON) {
  JoinAcceptPayload ja = Accept();
  std::string out;
  ja.AppendJSON(out);
  EXPECT_EQ(out, R"({"appNonce":"010203","netID":"040506","devAddr":"26011bda",)"
                 R"("dlSettings":{"rx2DataRate":2,"rx1DROffset":3},"rxDelay":5,"cFlist":null})");
  // None of these is a multiple of 100: JSON output applies no encoding checks.
  ja.CFList = CFList{{1, 2, 3, 4, 5}};
  out.clear();
  ja.AppendJSON(out);
  EXPECT_NE(out.find(R"("cFlist":[1,2,3,4,5]})"), std::string::npos) << out;

  JoinRequestPayload jr;
  jr.DevNonce = DevNonce({0xf1, 0x8e});
  out.clear();
  jr.AppendJSON(out);
  EXPECT_EQ(out, R"({"appEUI":"0000000000000000","devEUI":"0000000000000000","devNonce":"f18e"})");
}

}  // namespace
}  // namespace crv::lorawan
