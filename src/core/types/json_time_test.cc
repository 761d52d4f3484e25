/*
 * Checks the UTC text of times built from nanosecond counts, then reads zoned, invalid and empty
 * texts into one JSONTime and checks the instant, the offset and both written forms.
 */
#include "core/types/json_time.h"

#include <gtest/gtest.h>

namespace crv::core::types {
namespace {

TEST(JSONTimeTest, Writes) {
  // 999'999'999 still rounds down to second 0 and gives no text, while one nanosecond more is
  // written.
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, ""},  // still the epoch second
      {999'999'999, ""},
      {1'000'000'000, "1970-01-01T00:00:01Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1'123'456'789, "1970-01-01T00:00:01.123456789Z"},
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildTime(c.ns).MarshalText(), c.text) << c.ns;
  EXPECT_TRUE(BuildTime(0).IsZero());
  // This time is set although its text is empty, so empty text alone does not prove IsZero.
  EXPECT_FALSE(BuildTime(1).IsZero());
}

TEST(JSONTimeTest, Reads) {
  JSONTime t;
  ASSERT_TRUE(t.UnmarshalText("2017-06-01T12:00:00.5+02:00").ok());
  EXPECT_EQ(t.offset(), std::chrono::minutes(120));
  EXPECT_EQ(t.MarshalText(), "2017-06-01T10:00:00.5Z");
  std::string zoned;
  t.AppendTextInZone(zoned);
  EXPECT_EQ(zoned, "2017-06-01T12:00:00.5+02:00");

  ASSERT_TRUE(t.UnmarshalText("2017-06-01T12:00:00-05:30").ok());
  // AppendTextInZone adds to the string, so the earlier result has to go first.
  zoned.clear();
  t.AppendTextInZone(zoned);
  EXPECT_EQ(zoned, "2017-06-01T12:00:00-05:30");

  const JSONTime before = t;
  EXPECT_FALSE(t.UnmarshalText("yesterday").ok());
  // Equality covers the set flag, the instant and the offset, so a change to any of them by the
  // failed read would show.
  EXPECT_EQ(t, before);

  ASSERT_TRUE(t.UnmarshalText("").ok());
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.MarshalText(), "");
  zoned.clear();
  t.AppendTextInZone(zoned);
  EXPECT_EQ(zoned, "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace crv::core::types
