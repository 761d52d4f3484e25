#pragma once

// Service code of grpc/health/health.proto, written by hand in the shape protoc-gen-crv is to emit
// (src/grpc/server/README.md); once the generator writes it, this file goes. The generator still
// puts the messages of src/grpc/ in crv::rpc::...: until it maps that folder to crv::rpc, they
// are brought here by name.

#include "grpc/health/health.crv.h"
#include "grpc/server/service.h"

namespace crv::rpc::health {

using ::crv::rpc::health::HealthCheckRequest;
using ::crv::rpc::health::HealthCheckResponse;
using ::crv::rpc::health::HealthCheckResponse_ServingStatus;
using ::crv::rpc::health::kHealthService;

// grpc.health.v1.Health

using Health_WatchServer =
    ::crv::rpc::server::ServerWriter<::crv::rpc::health::HealthCheckResponse>;
using Health_WatchClient =
    ::crv::rpc::server::ClientReader<::crv::rpc::health::HealthCheckResponse>;

class HealthServer {
 public:
  virtual ~HealthServer() = default;
  virtual void Check(
      ::crv::rpc::server::CallContext& ctx, const ::crv::rpc::health::HealthCheckRequest& request,
      ::crv::rpc::server::Responder<::crv::rpc::health::HealthCheckResponse> responder) = 0;
  virtual void Watch(const ::crv::rpc::health::HealthCheckRequest& request,
                     ::crv::rpc::health::Health_WatchServer stream) = 0;
};

void RegisterHealthServer(::crv::rpc::server::ServerBuilder& builder,
                          ::crv::rpc::health::HealthServer& implementation);

class HealthClient {
 public:
  explicit HealthClient(const ::crv::rpc::server::Connection& connection);

  void Check(const ::crv::rpc::server::Context& ctx,
             const ::crv::rpc::health::HealthCheckRequest& request,
             ::crv::rpc::server::Callback<::crv::rpc::health::HealthCheckResponse> done,
             const ::crv::rpc::server::CallOptions& options = {}) const;
  ::crv::Result<::crv::rpc::health::HealthCheckResponse> Check(
      const ::crv::rpc::server::Context& ctx, const ::crv::rpc::health::HealthCheckRequest& request,
      const ::crv::rpc::server::CallOptions& options = {}) const;
  ::crv::Result<::crv::rpc::health::Health_WatchClient> Watch(
      const ::crv::rpc::server::Context& ctx, const ::crv::rpc::health::HealthCheckRequest& request,
      const ::crv::rpc::server::CallOptions& options = {}) const;

 private:
  ::crv::rpc::server::ServiceClient client_;
};

}  // namespace crv::rpc::health
