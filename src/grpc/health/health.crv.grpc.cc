// Service code of grpc/health/health.proto, written by hand in the shape protoc-gen-crv is to
// emit.

#include "grpc/health/health.crv.grpc.h"

namespace crv::rpc::health {

// grpc.health.v1.Health

void RegisterHealthServer(::crv::rpc::server::ServerBuilder& builder,
                          ::crv::rpc::health::HealthServer& implementation) {
  // The descriptor given here is also the one HealthClient binds its client to, so both sides
  // refer to the same service.
  auto service = builder.AddService(::crv::rpc::health::kHealthService, &implementation);
  // The numbers select the method and must agree with those HealthClient passes: 0 for Check, 1
  // for Watch. Changing one side alone would pair a call with the wrong method.
  service.AddUnary(0, implementation, &::crv::rpc::health::HealthServer::Check);
  service.AddServerStream(1, implementation, &::crv::rpc::health::HealthServer::Watch);
}

HealthClient::HealthClient(const ::crv::rpc::server::Connection& connection)
    : client_(connection, ::crv::rpc::health::kHealthService) {}

void HealthClient::Check(const ::crv::rpc::server::Context& ctx,
                         const ::crv::rpc::health::HealthCheckRequest& request,
                         ::crv::rpc::server::Callback<::crv::rpc::health::HealthCheckResponse> done,
                         const ::crv::rpc::server::CallOptions& options) const {
  // This overload delivers the outcome through done, which is moved on and not used here again;
  // the other Check returns it as a Result.
  client_.Unary<::crv::rpc::health::HealthCheckRequest, ::crv::rpc::health::HealthCheckResponse>(
      0, ctx, request, std::move(done), options);
}

::crv::Result<::crv::rpc::health::HealthCheckResponse> HealthClient::Check(
    const ::crv::rpc::server::Context& ctx, const ::crv::rpc::health::HealthCheckRequest& request,
    const ::crv::rpc::server::CallOptions& options) const {
  return client_
      .Unary<::crv::rpc::health::HealthCheckRequest, ::crv::rpc::health::HealthCheckResponse>(
          0, ctx, request, options);
}

::crv::Result<::crv::rpc::health::Health_WatchClient> HealthClient::Watch(
    const ::crv::rpc::server::Context& ctx, const ::crv::rpc::health::HealthCheckRequest& request,
    const ::crv::rpc::server::CallOptions& options) const {
  // The Result tells whether a stream was obtained; the responses are then read from the
  // Health_WatchClient it holds, not returned here.
  return client_.OpenServerStream<::crv::rpc::health::HealthCheckRequest,
                                  ::crv::rpc::health::HealthCheckResponse>(1, ctx, request,
                                                                           options);
}

}  // namespace crv::rpc::health
