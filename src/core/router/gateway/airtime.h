#pragma once

// Time on air of an uplink or a downlink from its LoRaWAN settings, for the utilization averages,
// the schedule's slot lengths and the scores of downlink options.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/protocol/lorawan/lorawan.crv.h"
#include "utils/errors/result.h"

namespace crv::core::router::gateway {

// LoRa: the LoRa time on air of the data-rate and coding-rate texts (their error passed on); FSK:
// (payload + 11) bytes at the bit rate, 0 for a bit rate of 0 (it has no air time anyone could
// use); any other modulation: 0.
Result<std::chrono::nanoseconds> AirTime(std::size_t payload, api::protocol::lorawan::Modulation m,
                                         std::string_view data_rate, std::uint32_t bit_rate,
                                         std::string_view coding_rate);

template <class Settings>
Result<std::chrono::nanoseconds> AirTime(std::size_t payload, const Settings& s) {
  return AirTime(payload, s.Modulation, s.DataRate, s.BitRate, s.CodingRate);
}

}  // namespace crv::core::router::gateway
