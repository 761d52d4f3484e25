/*
 * Turns the frame's parameters into floating-point symbol counts and multiplies them by the length
 * of one symbol, after both texts have been checked.
 */
#include "utils/toa/toa.h"

#include <algorithm>
#include <cmath>

#include "core/types/data_rate.h"

namespace crv::utils::toa {

const Error& ErrInvalidCodr() {
  static const Error err = errors::New("Invalid Codr");
  return err;
}

Result<std::chrono::nanoseconds> ComputeLoRa(std::uint64_t payload_size, std::string_view data_rate,
                                             std::string_view coding_rate) {
  if (coding_rate.size() != 3 || coding_rate[0] != '4' || coding_rate[1] != '/' ||
      coding_rate[2] < '5' || coding_rate[2] > '8') {
    return ErrInvalidCodr();
  }
  // "4/5" gives 1 and "4/8" gives 4; the digit check above keeps cr in that range.
  const double cr = coding_rate[2] - '4';
  auto dr = core::types::ParseDataRate(data_rate);
  if (!dr.ok()) return dr.error();
  const double sf = dr->SpreadingFactor;
  const double bw = dr->Bandwidth;
  const double de = (dr->Bandwidth == 125 && dr->SpreadingFactor >= 11) ? 1 : 0;
  const double pl = static_cast<double>(payload_size);

  // The evaluation order matters for the last digits of the result.
  const double tsym = std::pow(2.0, sf) / bw;
  const double numerator = ((8 * pl - 4 * sf) + 28) + 16;
  const double denominator = (sf - (de + de)) * 4;
  // For 10 bytes at SF7BW125 and 4/5, ceil(96 / 28) = 4, times 5, plus 8 gives 28 symbols; 40.25
  // symbols of 1.024 ms then make 41.216 ms. A negative quotient counts as 0.
  const double payload_symbols = 8 + std::max(0.0, (cr + 4) * std::ceil(numerator / denominator));
  const double ns = ((12.25 + payload_symbols) * tsym) * 1000000;
  // Only absurd payload sizes get here; the conversion below must stay defined.
  if (!(ns < 9.2e18)) return errors::New("utils/toa: payload too large");
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace crv::utils::toa
