/*
 * Compares FormatDuration with a table of expected texts that covers both sides of the unit
 * changes, fractions with dropped zeros, and negative values.
 */
#include "core/types/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace crv::core::types {
namespace {

TEST(FormatDuration, Texts) {
  using namespace std::chrono_literals;
  // The last two rows are the ends of the 64-bit range. The minimum has a magnitude one larger
  // than the maximum, so its text ends in 808s instead of 807s.
  struct {
    std::chrono::nanoseconds d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {1001ns, "1.001\u00B5s"},
      {350ms, "350ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 250ms, "1h0m0.25s"},
      {26h + 3min + 4s, "26h3m4s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {-(2min + 3s), "-2m3s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace crv::core::types
