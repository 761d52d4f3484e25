#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::core::types {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2006-01-02T15:04:05.999999999Z" in UTC: up to nine fraction digits with trailing zeros dropped,
// no fraction at all when it is zero.
std::string FormatRFC3339Nano(SysNanos t);
// The same text appended to out; allocates nothing but out's growth.
void AppendRFC3339Nano(std::string& out, SysNanos t);

// Reads "YYYY-MM-DDThh:mm:ss", an optional fraction of any length (digits past the ninth are
// dropped), and "Z" or an offset "+hh:mm"/"-hh:mm", which is taken off to give UTC.
Result<SysNanos> ParseRFC3339(std::string_view text);

}  // namespace crv::core::types
