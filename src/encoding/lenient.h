#pragma once

// How stored texts read as numbers and booleans: leniently, never failing, so that a hash edited by
// hand or written by an older layout still reads.

#include <cstdint>
#include <string_view>

namespace crv::encoding::lenient {

// True for "1", "t", "T", "TRUE", "true" and "True"; false for anything else.
bool ParseBool(std::string_view s);
// Base 10 with an optional sign; 0 for text that is no such number, the nearest limit for a
// number beyond 64 bits.
std::int64_t ParseInt(std::string_view s);
// The same without a sign.
std::uint64_t ParseUint(std::string_view s);
// A decimal floating-point number, "NaN", "Inf" or "Infinity" (any case, the latter two with an
// optional sign); 0 for anything else, the infinity of its sign beyond the 64-bit range.
double ParseFloat(std::string_view s);
// Rounded to 32 bits; beyond the 32-bit range, the infinity of its sign.
float ToFloat32(double v);

}  // namespace crv::encoding::lenient
