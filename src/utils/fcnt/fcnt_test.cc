#include "utils/fcnt/fcnt.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace crv::utils::fcnt {
namespace {

TEST(GetFull, WidensToTheNextCounterWithTheseLowBits) {
  struct {
    std::uint32_t full;
    std::uint16_t lsb;
    std::uint32_t want;
  } cases[] = {
      // The broker's examples: a received counter above a small stored one is taken as it is; a
      // 32-bit device at 70000 sending 4480 is at 70016.
      {0, 0, 0},
      {10, 16394, 16394},
      {10, 10, 10},
      {70000, 4480, 70016},
      // The network server's: 70000 is 65536 + 4464.
      {70000, 4465, 65536 + 4465},
      {70000, 4464, 70000},
      {70000, 4463, 2 * 65536 + 4463},
      {131071, 0, 131072},
      {131071, 0xFFFF, 131071},
      // The high half wraps past the largest counter.
      {0xFFFF0005u, 3, 3},
      {0xFFFFFFFFu, 0, 0},
      {0xFFFFFFFFu, 0xFFFF, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFull(c.full, c.lsb), c.want) << c.full << " " << c.lsb;
  }
}

}  // namespace
}  // namespace crv::utils::fcnt
