#pragma once

// What a request's headers give the call it becomes: every "Grpc-Metadata-<name>" header as the
// metadata entry <name> in lower case (a "-Bin" one base64-decoded), and "Grpc-Timeout" as its
// deadline. The framework ends the process on an entry it cannot send, so each one is checked
// here and a request with one it would refuse fails instead.

#include <chrono>
#include <optional>
#include <string_view>

#include "grpc/crvctx/metadata.h"
#include "grpc/gateway/exchange.h"
#include "utils/errors/result.h"

namespace crv::rpc::gateway {

struct CallSetup {
  crvctx::Metadata metadata;
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// The gRPC timeout notation: digits, then one of H, M, S, m, u, n. A value beyond what a
// nanosecond count holds is refused like an unreadable one.
Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text);

// Failures are status errors with code InvalidArgument.
Result<CallSetup> FromHeaders(const Request& request, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());

}  // namespace crv::rpc::gateway
