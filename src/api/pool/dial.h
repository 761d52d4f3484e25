#pragma once

// Dialling shortcuts on the process-wide pool.

#include <string>
#include <string_view>

#include "api/pool/pool.h"
#include "grpc/server/connection.h"
#include "log/log.h"
#include "utils/errors/result.h"

namespace crv::api::pool {

// "allow-insecure": whether Dial may fall back to plaintext. Off unless start-up turns it on.
void AllowInsecureFallback(bool allow);
bool AllowInsecureFallback();

// TLS on Global() with RootCAs and the target's host as server name. With the fallback allowed,
// a target whose first answer is not TLS gets a plaintext connection instead (its TLS entry is
// closed), with two warnings; otherwise, and whenever the answer is TLS or does not come, TLS.
// Each lane is a connection of its own (Pool::DialSecure).
Result<rpc::server::Connection> Dial(const std::string& target, std::size_t lane = 0);

// Dial on a pool of the caller's, with the fallback setting and the logger given.
Result<rpc::server::Connection> DialTLSFirst(Pool& pool, const std::string& target,
                                             bool allow_insecure_fallback, log::Interface& log,
                                             std::size_t lane = 0);

// TLS on Global() trusting only the certificates of pem (server name from the target). Fails with
// "failed to parse root certificate" when pem holds none, and dials nothing then.
Result<rpc::server::Connection> DialWithCert(const std::string& target, std::string_view pem,
                                             std::size_t lane = 0);

}  // namespace crv::api::pool
