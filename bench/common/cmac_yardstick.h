#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>

namespace crv::bench {

// The bare OpenSSL cost of one frame MIC: AES-CMAC over B0 and the message bytes on a reused
// context keyed anew for every call, since every device has its own key.
void BareCmac(benchmark::State& state, std::span<const std::uint8_t, 16> key,
              std::span<const std::uint8_t> msg);
// The same with one code per key on every iteration: what checking a frame against each of
// several sessions costs.
void BareCmac(benchmark::State& state, std::span<const std::array<std::uint8_t, 16>> keys,
              std::span<const std::uint8_t> msg);

}  // namespace crv::bench
