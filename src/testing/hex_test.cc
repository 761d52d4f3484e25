/*
 * Checks that hex text is read with its separators, that malformed text throws, and that both
 * written forms are exact.
 */
#include "testing/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace crv::test {
namespace {

TEST(Hex, ReadsTablesAsTheyAreWritten) {
  const struct {
    std::string_view text;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"", {}},
      {"0a0B", {0x0a, 0x0b}},
      {"00 7F 80 FF", {0x00, 0x7f, 0x80, 0xff}},
      {"de:ad,be ef\n\t01\r\n", {0xde, 0xad, 0xbe, 0xef, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromHex(c.text), c.want) << c.text;
    // Both containers must hold the same bytes for the same text.
    EXPECT_EQ(FromHexString(c.text), std::string(c.want.begin(), c.want.end())) << c.text;
  }
}

TEST(Hex, MalformedTextIsAFaultOfTheTest) {
  // A typo in a table must not quietly drop a byte or a digit.
  for (std::string_view bad : {"0g", "abc", "0x01", "01-02", "a b c"}) {
    EXPECT_THROW(FromHex(bad), std::invalid_argument) << bad;
  }
  // Any type with a bytes array will do for the template; two bytes here, so one byte and three
  // bytes must both throw.
  struct Key {
    std::array<std::uint8_t, 2> bytes{};
  };
  EXPECT_EQ(FromHex<Key>("01 fe").bytes, (std::array<std::uint8_t, 2>{0x01, 0xfe}));
  EXPECT_THROW(FromHex<Key>("01"), std::invalid_argument);
  EXPECT_THROW(FromHex<Key>("010203"), std::invalid_argument);
}

TEST(Hex, WritesBothForms) {
  const std::vector<std::uint8_t> b = {0x0a, 0x00, 0xff};
  EXPECT_EQ(ToHex(b), "0a00ff");
  // The length is given because the literal holds a zero byte; without it the string would end
  // after 0x0a.
  EXPECT_EQ(ToHex(std::string("\x0a\x00\xff", 3)), "0a00ff");
  EXPECT_EQ(ToSpacedHex(b), "0A 00 FF");
  EXPECT_EQ(ToSpacedHex(std::string_view("\x0a\x00\xff", 3)), "0A 00 FF");
  EXPECT_EQ(ToSpacedHex(std::string_view()), "");
  // The spaced form reads back to the same bytes because the reader skips blanks.
  EXPECT_EQ(FromHex(ToSpacedHex(b)), b);
}

}  // namespace
}  // namespace crv::test
