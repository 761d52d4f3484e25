#pragma once

// The broker's service: the caller check of every call, then the Handle operation on the worker
// pool. The check runs on the gRPC callback (its key is parsed once and verified tokens are
// cached: CPU only); Redis work never does. A full pool answers unavailable.
//
//   RPC rpc(ns, pool, own_public_key_pem, clock);
//   rpc.RegisterRPC(builder);

#include <string>
#include <string_view>

#include "api/networkserver/networkserver.crv.grpc.h"
#include "core/networkserver/networkserver.h"
#include "core/networkserver/verified_tokens.h"
#include "grpc/server/service.h"
#include "utils/tracker.h"
#include "utils/workers/workers.h"

namespace crv::core::networkserver {

class RPC final : public api::networkserver::NetworkServerServer {
 public:
  RPC(NetworkServer& ns, utils::workers::Pool& pool, std::string_view own_public_key_pem,
      utils::clock::Clock& clock = utils::clock::SystemClock());

  void RegisterRPC(rpc::server::ServerBuilder& builder);
  // After the server stopped taking calls: waits for the calls under way on the pool.
  void Stop() { tracker_.Close(); }

  // The caller must be the broker the token was made for with this server's own key.
  Status ValidateContext(const rpc::server::CallContext& call);

  void GetDevices(rpc::server::CallContext& ctx, const api::networkserver::DevicesRequest& req,
                  rpc::server::Responder<api::networkserver::DevicesResponse> r) override;
  void PrepareActivation(
      rpc::server::CallContext& ctx, const broker::DeduplicatedDeviceActivationRequest& req,
      rpc::server::Responder<broker::DeduplicatedDeviceActivationRequest> r) override;
  void Activate(rpc::server::CallContext& ctx, const api::handler::DeviceActivationResponse& req,
                rpc::server::Responder<api::handler::DeviceActivationResponse> r) override;
  void Uplink(rpc::server::CallContext& ctx, const broker::DeduplicatedUplinkMessage& req,
              rpc::server::Responder<broker::DeduplicatedUplinkMessage> r) override;
  void Downlink(rpc::server::CallContext& ctx, const broker::DownlinkMessage& req,
                rpc::server::Responder<broker::DownlinkMessage> r) override;

 private:
  // Checks the caller and the message, then runs handle(copy of req) on the pool.
  template <class Req, class Resp, class Handle>
  void Serve(rpc::server::CallContext& ctx, const Req& req, rpc::server::Responder<Resp> r,
             std::string_view invalid, Handle handle);

  NetworkServer& ns_;
  utils::workers::Pool& pool_;
  VerifiedTokens tokens_;
  // Last: it goes first, waiting for the tasks that use the members above.
  utils::Tracker tracker_;
};

}  // namespace crv::core::networkserver
