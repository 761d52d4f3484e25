#pragma once

// The gateways' service and the management service of the router. No thread waits on a stream:
// the identity check (a token check may fetch keys over HTTP) and the handling of each message run
// on the component's worker pool, and a stream reads its next message only once the last one is
// done with, or once its rate-limit wait is over. A full pool fails that one message (counted)
// and the stream reads on.
//
//   RouterRPC rpc(router, component);
//   rpc.RegisterRPC(builder);

#include <atomic>
#include <cstdint>

#include "api/ratelimit/ratelimit.h"
#include "api/router/router.crv.grpc.h"
#include "core/component/component.h"
#include "core/router/router.h"

namespace crv::core::router {

class RouterRPC final : public api::router::RouterServer {
 public:
  RouterRPC(Router& router, component::Component& component, const Options& options);

  void RegisterRPC(rpc::server::ServerBuilder& builder);

  void GatewayStatus(api::router::Router_GatewayStatusServer stream) override;
  void Uplink(api::router::Router_UplinkServer stream) override;
  void Subscribe(const api::router::SubscribeRequest& request,
                 api::router::Router_SubscribeServer stream) override;
  void Activate(rpc::server::CallContext& ctx, const api::router::DeviceActivationRequest& request,
                rpc::server::Responder<api::router::DeviceActivationResponse> r) override;

  // Messages failed because the worker pool was full.
  std::uint64_t refused() const { return refused_.load(); }

  template <class Msg>
  struct Reader;

 private:
  Router& router_;
  component::Component& component_;
  api::ratelimit::Registry uplink_rate_;
  api::ratelimit::Registry status_rate_;
  std::atomic<std::uint64_t> refused_{0};
};

class ManagerRPC final : public api::router::RouterManagerServer {
 public:
  ManagerRPC(Router& router, component::Component& component)
      : router_(router), component_(component) {}

  void RegisterRPC(rpc::server::ServerBuilder& builder);

  void GatewayStatus(rpc::server::CallContext& ctx, const api::router::GatewayStatusRequest& req,
                     rpc::server::Responder<api::router::GatewayStatusResponse> r) override;
  void GetStatus(rpc::server::CallContext& ctx, const api::router::StatusRequest& req,
                 rpc::server::Responder<api::router::Status> r) override;

 private:
  Router& router_;
  component::Component& component_;
};

}  // namespace crv::core::router
