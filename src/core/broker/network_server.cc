#include "core/broker/network_server.h"

#include <utility>

#include "api/networkserver/networkserver.crv.grpc.h"

namespace crv::core::broker {

namespace {

class Client final : public NetworkServer {
 public:
  Client(const rpc::server::Connection& conn, std::function<rpc::crvctx::Context()> context)
      : client_(conn), context_(std::move(context)) {}

  void GetDevices(const api::networkserver::DevicesRequest& req, const CallOptions& o,
                  Callback<api::networkserver::DevicesResponse> done) override {
    client_.GetDevices(context_(), req, std::move(done), o);
  }
  void PrepareActivation(const broker_api::DeduplicatedDeviceActivationRequest& req,
                         const CallOptions& o,
                         Callback<broker_api::DeduplicatedDeviceActivationRequest> done) override {
    client_.PrepareActivation(context_(), req, std::move(done), o);
  }
  void Activate(const api::handler::DeviceActivationResponse& req, const CallOptions& o,
                Callback<api::handler::DeviceActivationResponse> done) override {
    client_.Activate(context_(), req, std::move(done), o);
  }
  void Uplink(broker_api::DeduplicatedUplinkMessage req, const CallOptions& o,
              Callback<broker_api::DeduplicatedUplinkMessage> done) override {
    client_.Uplink(context_(), req, std::move(done), o);
  }
  void Downlink(const broker_api::DownlinkMessage& req, const CallOptions& o,
                Callback<broker_api::DownlinkMessage> done) override {
    client_.Downlink(context_(), req, std::move(done), o);
  }

 private:
  api::networkserver::NetworkServerClient client_;
  std::function<rpc::crvctx::Context()> context_;
};

}  // namespace

std::shared_ptr<NetworkServer> NewNetworkServerClient(
    const rpc::server::Connection& conn, std::function<rpc::crvctx::Context()> context) {
  return std::make_shared<Client>(conn, std::move(context));
}

}  // namespace crv::core::broker
