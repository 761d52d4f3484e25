#include "api/runtime/wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "api/runtime/json.h"

namespace crv::api::runtime {
namespace {

std::string SkipError(std::string_view in, std::size_t* consumed = nullptr) {
  static const FileErrors errs = MakeFileErrors();
  auto b = AsBytes(in);
  const std::uint8_t* p = b.data();
  auto st = SkipField(p, b.data() + b.size(), errs);
  if (consumed) *consumed = static_cast<std::size_t>(p - b.data());
  return st.ok() ? "ok" : st.error().message();
}

// Cases that a message decoder never hands to the skipper (it refuses an end-group key first).
TEST(RuntimeSkipTest, GroupsAndEnds) {
  EXPECT_EQ(SkipError("\x0C"), "proto: unexpected end of group");
  std::size_t n = 0;
  EXPECT_EQ(SkipError(std::string("\x0B\x13\x14\x10\x01\x0C\x08\x01", 8), &n), "ok");
  EXPECT_EQ(n, 6u);  // the group and its nested group, not the field after it
  EXPECT_EQ(SkipError("\x0B\x13\x14"), "unexpected EOF");
  EXPECT_EQ(SkipError("\x0B\x09\x01"), "unexpected EOF");
}

TEST(RuntimeVarintTest, Sizes) {
  EXPECT_EQ(VarintSize(0), 1u);
  EXPECT_EQ(VarintSize(127), 1u);
  EXPECT_EQ(VarintSize(128), 2u);
  EXPECT_EQ(VarintSize(~0ull), 10u);
  EXPECT_EQ(VarintSize(Int32Wire(-1)), 10u);
  EXPECT_EQ(UnZigZag32(ZigZag32(-5)), -5);
  EXPECT_EQ(UnZigZag64(ZigZag64(-5)), -5);
}

// Bytes read as the proto3 JSON mapping has them: either alphabet, padded or not.
TEST(RuntimeJsonTest, BytesInEitherAlphabetWithOrWithoutPadding) {
  for (const char* in : {R"("+/8=")", R"("-_8")", R"("+/8")"}) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(in).ok()) << in;
    std::vector<std::uint8_t> b;
    ASSERT_TRUE(ReadBytes(doc.root(), "x", b).ok()) << in;
    EXPECT_EQ(b, (std::vector<std::uint8_t>{0xFB, 0xFF})) << in;
  }
  for (const char* in : {R"("A")", R"("A*==")"}) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(in).ok()) << in;
    std::vector<std::uint8_t> b;
    EXPECT_EQ(ReadBytes(doc.root(), "x", b).error().message(),
              "json: x: illegal base64 data at input byte 1")
        << in;
  }
}

TEST(RuntimeJsonTest, StringsStayValidJson) {
  std::string out;
  AppendJSONString(out, std::string("a\"\\\n\x01\xC3\xA9\xFF\xED\xA0\x80", 11));
  EXPECT_EQ(out, "\"a\\\"\\\\\\n\\u0001\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  JsonDocument doc;
  EXPECT_TRUE(doc.Parse(out).ok());
}

// A whole float at the very top of an integer type's range does not fit it, although the type's
// maximum rounds to that same double.
TEST(RuntimeJsonTest, IntegersFromFloatsStayInRange) {
  struct Case {
    std::string text;
    bool ok64, oku64;
  };
  const Case cases[] = {
      {"9223372036854775808.0", false, true},
      {"-9223372036854775808.0", true, false},
      {"18446744073709551616.0", false, false},
      {"4096.0", true, true},
      {"1.5", false, false},
  };
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(c.text).ok()) << c.text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    EXPECT_EQ(ReadInt64(doc.root(), "x", i).ok(), c.ok64) << c.text;
    EXPECT_EQ(ReadUint64(doc.root(), "x", u).ok(), c.oku64) << c.text;
  }
  std::int32_t small = 0;
  JsonDocument doc;
  ASSERT_TRUE(doc.Parse("2147483648.0").ok());
  EXPECT_FALSE(ReadInt32(doc.root(), "x", small).ok());
}

// The float maximum's shortest text reads back as a double just above it; only what rounds beyond
// the range is refused.
TEST(RuntimeJsonTest, FloatsFitWhenTheyRoundToAFiniteFloat) {
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Case {
    const char* text;
    bool ok;
    float want;
  };
  const Case cases[] = {
      {"3.4028235e+38", true, kMax}, {"-3.4028235e+38", true, -kMax},
      {"3.5e38", false, 0},          {"-3.5e38", false, 0},
      {"1e300", false, 0},           {"1e-50", true, 0},
  };
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(c.text).ok()) << c.text;
    float f = 0;
    ASSERT_EQ(ReadFloat(doc.root(), "x", f).ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(f, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace crv::api::runtime
