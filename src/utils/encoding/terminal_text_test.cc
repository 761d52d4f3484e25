/*
 * Feeds a table of inputs to AppendTerminalText and compares the full output, covering control
 * characters, C1 codes, valid UTF-8 and broken bytes.
 */
#include "utils/encoding/terminal_text.h"

#include <gtest/gtest.h>

namespace crv::utils::encoding {
namespace {

TEST(TerminalText, EscapesWhatATerminalWouldObey) {
  // The explicit length 14 keeps the NUL from ending the input, and "\x9B" is split from "31m"
  // because a hex escape would swallow the digits.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"plain text, 'quotes' \"and\" back\\slash", "plain text, 'quotes' \"and\" back\\slash"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string_view("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7f"},
      {"c1 csi \xC2\x9B"
       "31m, nel \xC2\x85",
       "c1 csi \\u009b31m, nel \\u0085"},
      {"latin \xC2\xA0\xC3\xA9, wide \xE6\x97\xA5, emoji \xF0\x9F\x98\x80",
       "latin \xC2\xA0\xC3\xA9, wide \xE6\x97\xA5, emoji \xF0\x9F\x98\x80"},
      {"raw csi \x9b, cut \xE6\x97", "raw csi \\x9b, cut \\xe6\\x97"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    AppendTerminalText(out, c.in);
    EXPECT_EQ(out, ">" + std::string(c.want)) << c.in;
  }
}

}  // namespace
}  // namespace crv::utils::encoding
