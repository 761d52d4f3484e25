/*
 * Chooses the air-time computation by modulation; only the LoRa branch can return an error.
 */
#include "core/router/gateway/airtime.h"

#include "utils/toa/toa.h"

namespace crv::core::router::gateway {

Result<std::chrono::nanoseconds> AirTime(std::size_t payload, api::protocol::lorawan::Modulation m,
                                         std::string_view data_rate, std::uint32_t bit_rate,
                                         std::string_view coding_rate) {
  using api::protocol::lorawan::Modulation;
  switch (m) {
    case Modulation::LORA:
      return utils::toa::ComputeLoRa(payload, data_rate, coding_rate);
    case Modulation::FSK:
      if (bit_rate == 0) return std::chrono::nanoseconds(0);
      // Multiplying in 64 bits before dividing keeps the precision: 20 bytes at 50000 bit/s give
      // 31 * 8 * 1,000,000,000 / 50000 = 4,960,000 ns, with any fraction of a nanosecond dropped.
      return std::chrono::nanoseconds(
          static_cast<std::int64_t>((static_cast<std::uint64_t>(payload) + 11) * 8 *
                                    1'000'000'000ULL / bit_rate));
    default:
      return std::chrono::nanoseconds(0);
  }
}

}  // namespace crv::core::router::gateway
