#pragma once

// What the roads ask of the network server: its five calls, each with a completion that runs on a
// framework thread. Production calls the generated client on the broker's connection with the
// token's context; tests give a table.

#include <functional>
#include <memory>
#include <vector>

#include "api/broker/broker.crv.h"
#include "api/handler/handler.crv.h"
#include "api/networkserver/networkserver.crv.h"
#include "grpc/server/client_call.h"
#include "grpc/server/client_unary.h"
#include "grpc/server/connection.h"

namespace crv::core::broker {

namespace broker_api = ::crv::api::broker;
template <class T>
using Callback = rpc::server::Callback<T>;
using rpc::server::CallOptions;

class NetworkServer {
 public:
  virtual ~NetworkServer() = default;
  virtual void GetDevices(const api::networkserver::DevicesRequest& req, const CallOptions& o,
                          Callback<api::networkserver::DevicesResponse> done) = 0;
  virtual void PrepareActivation(
      const broker_api::DeduplicatedDeviceActivationRequest& req, const CallOptions& o,
      Callback<broker_api::DeduplicatedDeviceActivationRequest> done) = 0;
  virtual void Activate(const api::handler::DeviceActivationResponse& req, const CallOptions& o,
                        Callback<api::handler::DeviceActivationResponse> done) = 0;
  // The road hands its message over: an in-process server may answer with it.
  virtual void Uplink(broker_api::DeduplicatedUplinkMessage req, const CallOptions& o,
                      Callback<broker_api::DeduplicatedUplinkMessage> done) = 0;
  virtual void Downlink(const broker_api::DownlinkMessage& req, const CallOptions& o,
                        Callback<broker_api::DownlinkMessage> done) = 0;
};

// The network server behind conns, each call on the next one in turn; every call carries the
// metadata of context() (its token). conns must not be empty.
std::shared_ptr<NetworkServer> NewNetworkServerClient(
    const std::vector<rpc::server::Connection>& conns,
    std::function<rpc::crvctx::Context()> context);

}  // namespace crv::core::broker
