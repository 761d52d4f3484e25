#pragma once

#include <chrono>
#include <string>

namespace crv::core::types {

// The usual short text of a duration: "0s", "1ns", "1.5µs", "350ms", "1.5s", "1h0m0.25s", "-2m3s".
// Under one second the unit is ns, µs or ms; otherwise hours, minutes and seconds with a fraction
// of seconds. Trailing zeros of a fraction are dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace crv::core::types
