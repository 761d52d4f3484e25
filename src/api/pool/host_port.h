#pragma once

#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::api::pool {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6-host]:port" or "[v6-host%zone]:port" at its last colon. Fails on a
// missing port, more than one colon outside brackets, and stray brackets; the parts are not
// trimmed or checked further.
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace crv::api::pool
