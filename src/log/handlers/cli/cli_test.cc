/*
 * Pins down the console line byte by byte: column widths, the form of each kind of field value,
 * escaping and colour codes. Most checks call the formatter directly and compare whole strings,
 * without a stream. The last test writes through a handler into a temporary file and reads it
 * back, and the colour test also covers the choice made from environment and stream.
 */
#include "log/handlers/cli/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace crv::log::handlers::cli {
namespace {

using namespace std::chrono_literals;

std::string Line(Level l, std::string_view msg, std::span<const Field> fields, bool color = false) {
  std::string out;
  // The entry's time is left at its default, since the line does not show it.
  Handler::Format(out, Entry{.level = l, .message = msg, .fields = fields}, color);
  return out;
}

TEST(CLI, Layout) {
  Field duration[] = {{"Duration", 1200us}};
  // The message has 14 characters, so 26 blanks fill the 40 columns; one more blank precedes the
  // field.
  EXPECT_EQ(Line(Level::kInfo, "Handled uplink", duration),
            "  INFO Handled uplink" + std::string(26, ' ') + " Duration=1.2ms\n");
  EXPECT_EQ(Line(Level::kDebug, "x", {}), " DEBUG x" + std::string(39, ' ') + "\n");
  EXPECT_EQ(Line(Level::kError, "e", {}).substr(0, 7), " ERROR ");
  EXPECT_EQ(Line(Level::kWarn, "w", {}).substr(0, 7), "  WARN ");
  EXPECT_EQ(Line(Level::kFatal, "f", {}).substr(0, 7), " FATAL ");
  // Fifty characters exceed the column, and the message must come out uncut and without padding.
  std::string longer(50, 'm');
  EXPECT_EQ(Line(Level::kInfo, longer, {}), "  INFO " + longer + "\n");
}

TEST(CLI, FieldValues) {
  const uint8_t two[] = {0x01, 0xAB};
  // Only bytes 0, 1 and 20 are set, one in each of the first two groups and one at the very end,
  // so a wrong group boundary would show in the expected text.
  std::array<uint8_t, 21> id{};
  id[0] = 5;
  id[1] = 0xA0;
  id[20] = 0xFF;
  Field fields[] = {{"a", std::span<const uint8_t>(two)},
                    {"b", id},
                    {"c", "text"},
                    {"d", 2.5},
                    {"e", Value::StringMap{{"x", "1"}, {"y", "2"}}},
                    {"f", std::array<uint8_t, 2>{1, 2}}};
  EXPECT_EQ(Line(Level::kInfo, "m", fields),
            "  INFO m" + std::string(39, ' ') +
                " a=01AB b=5-A000000000000000-0000000000000000-000000FF c=text d=2.5"
                " e=map[x:1 y:2] f=[1 2]\n");
}

// A peer's text can neither start a line of its own nor send the terminal escapes.
TEST(CLI, HostileTextIsEscaped) {
  Field fields[] = {{"peer\nname", "ok\n ERROR forged entry"},
                    {"m", Value::StringMap{{"k\x1b", "v\r"}}},
                    {"title", "\x1b]0;owned\x07\x1b[2J"}};
  // Escaping makes this message 29 characters long, because \r and \n take two each and the escape
  // byte takes four. That leaves 11 blanks of padding, which shows that the width is applied after
  // escaping.
  std::string msg = "uplink\r\n  WARN fake\x1b[31m";
  EXPECT_EQ(Line(Level::kInfo, msg, fields),
            "  INFO uplink\\r\\n  WARN fake\\x1b[31m" + std::string(11, ' ') +
                " peer\\nname=ok\\n ERROR forged entry m=map[k\\x1b:v\\r]"
                " title=\\x1b]0;owned\\x07\\x1b[2J\n");
  // With colours, the only escapes are the handler's own: two for the level, two per field.
  std::string coloured = Line(Level::kInfo, msg, fields, true);
  // Three fields with two codes each and two codes for the level word make 8. One more would mean
  // that an escape from the text got through.
  EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\x1b'), 2 + 2 * 3);
  // The single line end is the handler's own; those in the message and fields are now visible
  // text.
  EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\n'), 1);
}

TEST(CLI, Colours) {
  Field fields[] = {{"a", 1}};
  EXPECT_EQ(Line(Level::kWarn, "m", fields, true),
            "\x1b[33m  WARN\x1b[0m m" + std::string(39, ' ') + " \x1b[33ma\x1b[0m=1\n");
  // An empty COLORTERM counts as unset, and a non-empty one wins even over a "dumb" terminal. Null
  // stands for a variable that does not exist.
  struct Case {
    const char* colorterm;
    const char* term;
    bool want;
  } cases[] = {{nullptr, "xterm-256color", true}, {nullptr, "screen-color", true},
               {nullptr, "dumb", false},          {"", "dumb", false},
               {"truecolor", "dumb", true},       {nullptr, nullptr, false}};
  for (auto& c : cases) {
    EXPECT_EQ(ColorFromEnvironment(c.colorterm, c.term), c.want)
        << (c.colorterm ? c.colorterm : "-") << " " << (c.term ? c.term : "-");
  }
  // Not a terminal: no colours, whatever the environment says.
  setenv("TERM", "xterm-256color", 1);
  // A temporary file is not a terminal, so the handler must refuse colours although TERM asks for
  // them.
  std::FILE* f = std::tmpfile();
  EXPECT_FALSE(Handler::New(f)->use_color());
  std::fclose(f);
}

TEST(CLI, WritesWholeLines) {
  std::FILE* f = std::tmpfile();
  Handler h(f, false);
  Field fields[] = {{"n", 1}};
  ASSERT_TRUE(h.HandleLog(Entry{.level = Level::kInfo, .message = "one", .fields = fields}).ok());
  // This entry has no fields, so its line ends right after the padding, without a further blank.
  ASSERT_TRUE(h.HandleLog(Entry{.level = Level::kError, .message = "two"}).ok());
  // The handler has flushed after each line, and the position must go back to the start before the
  // same stream can be read.
  std::rewind(f);
  char buf[256];
  std::string all;
  while (std::fgets(buf, sizeof buf, f)) all += buf;
  std::fclose(f);
  EXPECT_EQ(all,
            "  INFO one" + std::string(37, ' ') + " n=1\n ERROR two" + std::string(37, ' ') + "\n");
}

}  // namespace
}  // namespace crv::log::handlers::cli
