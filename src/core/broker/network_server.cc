/*
 * Spreads the broker's calls to the network server over several connections. A call takes the next
 * generated client in turn and a new context from the given function, then passes on its request,
 * options and completion. The client list is fixed after construction, so concurrent calls share
 * nothing that changes here except the atomic counter.
 */
#include "core/broker/network_server.h"

#include <atomic>
#include <utility>

#include "api/networkserver/networkserver.crv.grpc.h"

namespace crv::core::broker {

namespace {

class Client final : public NetworkServer {
 public:
  Client(const std::vector<rpc::server::Connection>& conns,
         std::function<rpc::crvctx::Context()> context)
      : context_(std::move(context)) {
    clients_.reserve(conns.size());
    for (const auto& c : conns) clients_.emplace_back(c);
  }

  void GetDevices(const api::networkserver::DevicesRequest& req, const CallOptions& o,
                  Callback<api::networkserver::DevicesResponse> done) override {
    // context_() runs anew for a call, so a token that the function renews is picked up without
    // rebuilding the client. It may be called from several threads at once.
    Next().GetDevices(context_(), req, std::move(done), o);
  }
  void PrepareActivation(const broker_api::DeduplicatedDeviceActivationRequest& req,
                         const CallOptions& o,
                         Callback<broker_api::DeduplicatedDeviceActivationRequest> done) override {
    Next().PrepareActivation(context_(), req, std::move(done), o);
  }
  void Activate(const api::handler::DeviceActivationResponse& req, const CallOptions& o,
                Callback<api::handler::DeviceActivationResponse> done) override {
    Next().Activate(context_(), req, std::move(done), o);
  }
  void Uplink(broker_api::DeduplicatedUplinkMessage req, const CallOptions& o,
              Callback<broker_api::DeduplicatedUplinkMessage> done) override {
    Next().Uplink(context_(), req, std::move(done), o);
  }
  void Downlink(const broker_api::DownlinkMessage& req, const CallOptions& o,
                Callback<broker_api::DownlinkMessage> done) override {
    Next().Downlink(context_(), req, std::move(done), o);
  }

 private:
  // With 3 clients, calls 0 to 5 go to 0, 1, 2, 0, 1, 2. Relaxed order is enough, since the
  // counter only has to give concurrent calls different numbers and publishes no other data. The
  // list must not be empty, or the remainder would divide by zero.
  api::networkserver::NetworkServerClient& Next() {
    return clients_[next_.fetch_add(1, std::memory_order_relaxed) % clients_.size()];
  }

  std::vector<api::networkserver::NetworkServerClient> clients_;
  std::atomic<std::size_t> next_{0};
  std::function<rpc::crvctx::Context()> context_;
};

}  // namespace

std::shared_ptr<NetworkServer> NewNetworkServerClient(
    const std::vector<rpc::server::Connection>& conns,
    std::function<rpc::crvctx::Context()> context) {
  return std::make_shared<Client>(conns, std::move(context));
}

}  // namespace crv::core::broker
