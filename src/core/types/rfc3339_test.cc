/*
 * Checks the RFC 3339 formatter and parser against tables of literal cases. One table runs in both
 * directions, from count to text and back, while the other two cover input that the formatter does
 * not produce: offsets, overlong fractions and malformed or unrepresentable times. Failed rows
 * print their input, so a row can be found without a name.
 */
#include "core/types/rfc3339.h"

#include <gtest/gtest.h>

#include <limits>

namespace crv::core::types {
namespace {

using std::chrono::nanoseconds;

SysNanos At(std::int64_t ns) { return SysNanos(nanoseconds(ns)); }

// The ends of the 64-bit range, where day arithmetic is most likely to overflow; the rejected
// texts further down lie one nanosecond beyond each.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Rows before 1970 cover the floor division: -1 must borrow a day, whereas exactly minus one day
// has no remainder and must not.
TEST(RFC3339, Format) {
  struct {
    std::int64_t ns;
    std::string_view want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1'136'214'245'999'999'999, "2006-01-02T15:04:05.999999999Z"},
      {1'136'214'245'120'000'000, "2006-01-02T15:04:05.12Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-86'400'000'000'000, "1969-12-31T00:00:00Z"},
      {kMax, "2262-04-11T23:47:16.854775807Z"},
      {kMin, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(c.ns)), c.want) << c.ns;
    auto back = ParseRFC3339(c.want);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().message();
    EXPECT_EQ(back->time_since_epoch().count(), c.ns) << c.want;
  }

  // Text already in the string must survive, as the function appends and does not assign.
  std::string out = "time=";
  AppendRFC3339Nano(out, At(1'500'000'000));
  EXPECT_EQ(out, "time=1970-01-01T00:00:01.5Z");
}

// Most rows name the same second in different ways, so their counts share the leading digits
// 1'136'214'245. The +09:00 row also crosses midnight: 00:04:05 on the 3rd is 15:04:05 on the 2nd
// in UTC.
TEST(RFC3339, ParseOffsetsAndFractions) {
  struct {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"2006-01-02T15:04:05Z", 1'136'214'245'000'000'000},
      {"2006-01-02T17:04:05+02:00", 1'136'214'245'000'000'000},
      {"2006-01-02T09:34:05-05:30", 1'136'214'245'000'000'000},
      {"2006-01-02T15:04:05-00:00", 1'136'214'245'000'000'000},
      {"2006-01-02T15:04:05.1Z", 1'136'214'245'100'000'000},
      {"2006-01-02T15:04:05.123456789999Z", 1'136'214'245'123'456'789},
      {"2006-01-03T00:04:05.5+09:00", 1'136'214'245'500'000'000},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000'000'000},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->time_since_epoch().count(), c.want) << c.text;
  }
}

// Each row has a single reason to fail, and the expected fragment shows which check caught it.
// "+0200" fails because the minutes are read after a colon's place, which leaves only one digit.
TEST(RFC3339, ParseRejects) {
  struct {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"", "want the form"},
      {"2006-01-02", "want the form"},
      {"2006-01-02 15:04:05Z", "want the form"},
      {"2006-01-02t15:04:05Z", "want the form"},
      {"06-01-02T15:04:05Z", "want the form"},
      {"2006-01-02T15:04:05", "missing time zone"},
      {"2006-01-02T15:04:05z", "missing time zone"},
      {"2006-01-02T15:04:05.Z", "missing fraction digits"},
      {"2006-01-02T15:04:05+0200", "bad time zone offset"},
      {"2006-01-02T15:04:05+02", "bad time zone offset"},
      {"2006-01-02T15:04:05+24:00", "bad time zone offset"},
      {"2006-01-02T15:04:05Z ", "extra text"},
      {"2006-01-02T15:04:05ZZ", "extra text"},
      {"2006-13-02T15:04:05Z", "month out of range"},
      {"2006-00-02T15:04:05Z", "month out of range"},
      {"2023-02-29T15:04:05Z", "day out of range"},
      {"2006-04-31T15:04:05Z", "day out of range"},
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T15:60:05Z", "minute out of range"},
      {"2006-01-02T15:04:60Z", "second out of range"},
      {"1677-09-21T00:12:43.145224191Z", "outside the range"},
      {"2262-04-11T23:47:16.854775808Z", "outside the range"},
      {"9999-12-31T23:59:59Z", "outside the range"},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Matches only a fragment, so the rest of the wording can change without touching the table.
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos)
        << c.text << ": " << r.error().message();
  }
  // Pins one whole message, including the quotes that {:?} puts around the input.
  EXPECT_EQ(ParseRFC3339("2006-13-02T15:04:05Z").error().message(),
            "parsing time \"2006-13-02T15:04:05Z\" as RFC 3339: month out of range");
}

}  // namespace
}  // namespace crv::core::types
