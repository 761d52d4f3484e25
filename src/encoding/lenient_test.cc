/*
 * Pins what the lenient parsers return for well-formed, malformed and out-of-range text, mainly
 * through tables whose rows pair an input with its expected value. Malformed text is expected to
 * give false or zero, and too large a number the nearest limit or an infinity.
 */
#include "encoding/lenient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace crv::encoding::lenient {
namespace {

TEST(Lenient, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t)) << t;
  // Matching is exact, so odd capitals and a leading space both read as false.
  for (const char* f : {"0", "f", "false", "yes", "", "tRUE", " true"}) {
    EXPECT_FALSE(ParseBool(f)) << f;
  }
}

// Each text goes through both parsers, which part ways at a sign and above 2^63 - 1:
// 9223372036854775808 is cut to the signed maximum but fits the unsigned type.
TEST(Lenient, Integers) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* text;
    std::int64_t signed_value;
    std::uint64_t unsigned_value;
  } cases[] = {
      {"42", 42, 42},
      {"+5", 5, 0},  // a sign makes it no unsigned number
      {"-17", -17, 0},
      {"007", 7, 7},
      {"12abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {" 1", 0, 0},
      {"1.5", 0, 0},
      {"9223372036854775807", kMax, 9223372036854775807u},
      {"9223372036854775808", kMax, 9223372036854775808u},
      {"-9223372036854775808", kMin, 0},
      {"-9223372036854775809", kMin, 0},
      {"18446744073709551615", kMax, 18446744073709551615u},
      {"99999999999999999999", kMax, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt(c.text), c.signed_value) << c.text;
    EXPECT_EQ(ParseUint(c.text), c.unsigned_value) << c.text;
  }
}

TEST(Lenient, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"0.1", 0.1},   {"-2.5e3", -2500}, {"+1", 1},      {".5", 0.5},
      {"5.", 5},      {"+Inf", inf},     {"-inf", -inf}, {"Infinity", inf},
      {"1e400", inf}, {"-1e400", -inf},  {"1e-400", 0},  {"abc", 0},
      {"", 0},        {"1.5x", 0},       {"++1", 0},     {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFloat(c.text), c.want) << c.text;
  // NaN is unequal to itself, so it cannot be a table row compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN")));
  EXPECT_TRUE(std::isnan(ParseFloat("nan")));

  EXPECT_EQ(ToFloat32(0.1), 0.1f);
  // 3.5e38 lies past the rounding limit of about 3.40282357e38, so it becomes infinite.
  EXPECT_EQ(ToFloat32(3.5e38), std::numeric_limits<float>::infinity());
  EXPECT_EQ(ToFloat32(-3.5e38), -std::numeric_limits<float>::infinity());
  // Just above the largest float, but nearer to it than to the next power of two.
  EXPECT_EQ(ToFloat32(3.4028235e38), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(ToFloat32(std::nan(""))));
}

}  // namespace
}  // namespace crv::encoding::lenient
