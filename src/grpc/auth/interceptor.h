#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <optional>

#include "grpc/auth/credentials.h"

namespace crv::rpc::auth {

// The client interceptor that puts tokens on the calls of one connection: those of the
// connection's own credentials (dial, optional) and those a call carries (TokenCredentials'
// AsCallOption). Tokens go in front of the call's own "token" values. It also refuses, with
// InvalidArgument, a call whose metadata the RPC framework would end the process on.
//
// Channel::Dial puts it on every connection. It takes nobody's word for the connection's
// security: a call with tokens that require transport security also carries a guard that has the
// RPC framework itself fail the call with Unauthenticated, before anything is sent, when the
// connection turns out to have no TLS.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewClientInterceptorFactory(
    const std::optional<DialOption>& dial);

}  // namespace crv::rpc::auth
