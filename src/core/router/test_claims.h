#pragma once

// The router tests' gateway tokens.

#include <chrono>
#include <string>
#include <string_view>

#include "account/claims/claims.h"

namespace crv::core::router::testing {

// A gateway's claims, issued 10 s before now and valid for an hour.
inline account::claims::GatewayClaims GatewayClaims(
    std::string_view issuer, std::string_view subject,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  account::claims::GatewayClaims c;
  c.Issuer = std::string(issuer);
  c.Subject = std::string(subject);
  c.Type = "gateway";
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  c.IssuedAt = s - 10;
  c.ExpiresAt = s + 3600;
  return c;
}

}  // namespace crv::core::router::testing
