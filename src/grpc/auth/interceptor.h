#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <optional>

#include "grpc/auth/credentials.h"
#include "utils/errors/result.h"

namespace crv::grpc::auth {

// The client interceptor that puts tokens on the calls of one connection: those of the
// connection's own credentials (dial, optional) and those a call carries (TokenCredentials'
// AsCallOption). Tokens go in front of the call's own "token" values. It also refuses, with
// InvalidArgument, a call whose metadata the RPC framework would end the process on, and, with
// Unauthenticated, call credentials that require transport security on a plaintext connection.
//
// Dialling fails when dial credentials require transport security and the connection has none:
// the result is then "the credentials require transport level security".
Result<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>>
NewClientInterceptorFactory(const std::optional<DialOption>& dial, bool transport_secure);

}  // namespace crv::grpc::auth
