/*
 * Pins the byte order, text forms and error messages of the identifier types. Binary forms are
 * expected reversed, while text and database values keep display order. Failed reads are checked
 * for both their message and the unchanged value.
 */
#include "lorawan/identifiers.h"

#include <gtest/gtest.h>

#include "testing/hex.h"

namespace crv::lorawan {
namespace {

TEST(DevAddr, BinaryTextAndNetworkID) {
  const DevAddr addr({0x26, 0x01, 0x1b, 0xda});
  EXPECT_EQ(addr.MarshalBinary(), (std::vector<std::uint8_t>{0xda, 0x1b, 0x01, 0x26}));
  EXPECT_EQ(addr.String(), "26011bda");
  EXPECT_EQ(addr.MarshalText(), "26011bda");
  // The first displayed byte holds the top bits: 0x26 >> 1 is 0x13.
  EXPECT_EQ(addr.NwkID(), 0x13);

  DevAddr read;
  ASSERT_TRUE(read.UnmarshalBinary(std::vector<std::uint8_t>{0xda, 0x1b, 0x01, 0x26}).ok());
  EXPECT_EQ(read, addr);
  // Upper-case digits are read too, although String() writes lower case.
  ASSERT_TRUE(read.UnmarshalText("26011BDA").ok());
  EXPECT_EQ(read, addr);
}

TEST(Identifiers, FailedReadsKeepTheValueAndReportTheCause) {
  struct Case {
    std::string name;
    std::function<Status(DevAddr&)> read;
    std::string error;
  };
  // Some inputs break two rules and so fix the order of checks: "26011bd" is both odd and too
  // short, and the odd length is reported. Empty text is valid hex, so it fails only on its
  // length.
  const std::vector<Case> cases = {
      {"odd text", [](DevAddr& a) { return a.UnmarshalText("26011bd"); },
       "encoding/hex: odd length hex string"},
      {"long text", [](DevAddr& a) { return a.UnmarshalText("26011bda00"); },
       "lorawan: exactly 4 bytes are expected"},
      {"empty text", [](DevAddr& a) { return a.UnmarshalText(""); },
       "lorawan: exactly 4 bytes are expected"},
      {"no hex digit", [](DevAddr& a) { return a.UnmarshalText("26011bdg"); },
       "encoding/hex: invalid byte: U+0067 'g'"},
      {"short binary", [](DevAddr& a) { return a.UnmarshalBinary(std::vector<std::uint8_t>(3)); },
       "lorawan: 4 bytes of data are expected"},
      {"short database value",
       [](DevAddr& a) { return a.Scan(std::any(std::vector<std::uint8_t>(3))); },
       "lorawan []byte must have length 4"},
      {"text database value", [](DevAddr& a) { return a.Scan(std::any(std::string("26011bda"))); },
       "lorawan: []byte type expected"},
  };
  for (const Case& c : cases) {
    // A fresh non-zero start value for each case makes a partial write or a reset to zero show up
    // in the comparison below.
    DevAddr a({1, 2, 3, 4});
    EXPECT_EQ(c.read(a).error().message(), c.error) << c.name;
    EXPECT_EQ(a, DevAddr({1, 2, 3, 4})) << c.name;
  }
}

TEST(Identifiers, OtherTypes) {
  EXPECT_EQ(NetID({0x00, 0x00, 0x13}).NwkID(), 0x13);
  // The mask 0x7f drops the top bit of the last byte, so 0xff becomes 0x7f. DevAddr instead shifts
  // its first byte.
  EXPECT_EQ(NetID({0x00, 0x00, 0xff}).NwkID(), 0x7f);
  EXPECT_EQ(EUI64().String(), "0000000000000000");
  EXPECT_EQ(DevNonce({0xf1, 0x8e}).String(), "f18e");
  EXPECT_EQ(MIC({0x2b, 0x11, 0xff, 0x0d}).String(), "2b11ff0d");

  EUI64 eui;
  ASSERT_TRUE(eui.UnmarshalText("0102030405060708").ok());
  // The binary form is the text's bytes backwards, which also shows that reading text does not
  // reverse them.
  EXPECT_EQ(eui.MarshalBinary(), test::FromHex("0807060504030201"));
  EXPECT_EQ(eui.UnmarshalText("01020304050607").error().message(),
            "lorawan: exactly 8 bytes are expected");
  // Input that is one byte too long is refused, not cut to 8 bytes.
  EXPECT_EQ(eui.UnmarshalBinary(std::vector<std::uint8_t>(9)).error().message(),
            "lorawan: 8 bytes of data are expected");

  // Database values are copied as they are, in display order.
  AES128Key key;
  ASSERT_TRUE(key.Scan(std::any(test::FromHex("000102030405060708090a0b0c0d0e0f"))).ok());
  EXPECT_EQ(key.String(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(fmt::format("{}", key), "<redacted>");  // only String() shows a key
  NetID net;
  ASSERT_TRUE(net.UnmarshalText("AABBCC").ok());
  EXPECT_EQ(net.String(), "aabbcc");
}

}  // namespace
}  // namespace crv::lorawan
