#pragma once

// The broker's management services: BrokerManager (an application registered with its handler,
// the broker's status) and the device services it passes to its network server. Every call checks
// the caller's account-server token first; the check may fetch a key, so it runs on the worker
// pool. The device and address calls share one rate per token subject: a caller over it waits on
// the timer service up to 500 ms, else is refused with code 8.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "account/claims/claims.h"
#include "api/broker/broker.crv.grpc.h"
#include "api/protocol/lorawan/device.crv.grpc.h"
#include "api/protocol/lorawan/device_address.crv.grpc.h"
#include "api/ratelimit/ratelimit.h"
#include "core/broker/broker.h"
#include "core/component/component.h"

namespace crv::core::broker {

namespace lorawan_api = ::crv::api::protocol::lorawan;

class ManagerRPC final : public broker_api::BrokerManagerServer,
                         public lorawan_api::DeviceManagerServer,
                         public lorawan_api::DevAddrManagerServer {
 public:
  static constexpr std::chrono::milliseconds kMaxRateWait{500};

  ManagerRPC(Broker& broker, component::Component& component,
             const rpc::server::Connection& ns_conn);

  void RegisterRPC(rpc::server::ServerBuilder& builder);

  void RegisterApplicationHandler(rpc::server::CallContext& ctx,
                                  const broker_api::ApplicationHandlerRegistration& req,
                                  rpc::server::Responder<api::runtime::Empty> r) override;
  void GetStatus(rpc::server::CallContext& ctx, const broker_api::StatusRequest& req,
                 rpc::server::Responder<broker_api::Status> r) override;
  void GetDevice(rpc::server::CallContext& ctx, const lorawan_api::DeviceIdentifier& req,
                 rpc::server::Responder<lorawan_api::Device> r) override;
  void SetDevice(rpc::server::CallContext& ctx, const lorawan_api::Device& req,
                 rpc::server::Responder<api::runtime::Empty> r) override;
  void DeleteDevice(rpc::server::CallContext& ctx, const lorawan_api::DeviceIdentifier& req,
                    rpc::server::Responder<api::runtime::Empty> r) override;
  void GetPrefixes(rpc::server::CallContext& ctx, const lorawan_api::PrefixesRequest& req,
                   rpc::server::Responder<lorawan_api::PrefixesResponse> r) override;
  void GetDevAddr(rpc::server::CallContext& ctx, const lorawan_api::DevAddrRequest& req,
                  rpc::server::Responder<lorawan_api::DevAddrResponse> r) override;

  // Adds the application to the handler's cached announcement, once: what the handler's downlink
  // intake checks until discovery's own list replaces it.
  Status AddApplication(const std::string& handler_id, const std::string& app_id);

 private:
  using Fail = std::function<void(Error)>;
  using Claims = account::claims::Claims;

  // The caller's claims, on a worker; a full pool fails at once.
  void Authorized(const rpc::server::CallContext& ctx, std::function<void(Claims)> next, Fail fail);
  // Authorized, then a token of the subject's bucket.
  void Limited(const rpc::server::CallContext& ctx, std::function<void(Claims)> next, Fail fail);

  Broker& broker_;
  component::Component& component_;
  lorawan_api::DeviceManagerClient devices_;
  lorawan_api::DevAddrManagerClient addresses_;
  api::ratelimit::Registry client_rate_;
  std::mutex register_mu_;  // one copy of a handler's announcement at a time
};

}  // namespace crv::core::broker
