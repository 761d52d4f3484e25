#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <memory>
#include <optional>

#include "grpc/crvctx/context.h"

namespace crv::api::pool {

// The pool's own client interceptor, outside the token interceptor (whose token functions may
// read what it adds). A call that brings no metadata of its own (one made with the empty context)
// carries the outgoing metadata of ctx. A unary call without a deadline of its own ends with
// DEADLINE_EXCEEDED after unary_timeout, when one is given.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewInterceptorFactory(
    rpc::crvctx::Context ctx, std::optional<std::chrono::milliseconds> unary_timeout);

}  // namespace crv::api::pool
