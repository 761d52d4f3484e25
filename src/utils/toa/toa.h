#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::utils::toa {

// Time on air of a LoRa frame of payload_size bytes (the whole radio frame) with a preamble of 8
// symbols, explicit header and CRC on. data_rate is a text like "SF7BW125", coding_rate one of
// "4/5".."4/8". Errors: "Invalid Codr" (checked first), then the data-rate parser's error.
Result<std::chrono::nanoseconds> ComputeLoRa(std::uint64_t payload_size, std::string_view data_rate,
                                             std::string_view coding_rate);

// The coding-rate error of ComputeLoRa.
const Error& ErrInvalidCodr();

}  // namespace crv::utils::toa
