#pragma once

// The wrappers in front of a gateway: they turn parts of the HTTP request into "Grpc-Metadata-"
// headers, which the gateway passes on as call metadata, and log each request. Each hands the
// request on to the next handler unless it answers it itself.

#include "grpc/gateway/exchange.h"
#include "log/log.h"

namespace crv::core::proxy {

using rpc::gateway::Handler;

// "Authorization: Bearer <token>" becomes the metadata "token", "Key <key>" the metadata "key"
// (prefixes in any case); nothing is refused.
Handler WithToken(Handler next);

// Positive query values "offset" and "limit" become the metadata of the same names; a value that
// is no decimal integer is answered with 400.
Handler WithPagination(Handler next);

// Logs "Proxy HTTP request" with the client's address, the method and the target at info.
Handler WithLogger(Handler next, log::InterfacePtr logger);

}  // namespace crv::core::proxy
