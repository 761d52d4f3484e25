#pragma once

#include <cstdint>

namespace crv::utils::fcnt {

// The full 32-bit frame counter of a frame that carries only the low 16 bits (lsb), given the last
// counter stored for the device (full): the smallest counter at or above full whose low 16 bits are
// lsb. Computed in 32 bits, so past the largest counter it wraps to the start. The broker widens
// with it before the MIC check and the network server before choosing candidates; both must agree.
constexpr std::uint32_t GetFull(std::uint32_t full, std::uint16_t lsb) {
  const std::uint32_t high = full & 0xFFFF0000u;
  if (lsb >= (full & 0xFFFFu)) return high | lsb;
  return (high + 0x10000u) | lsb;
}

}  // namespace crv::utils::fcnt
