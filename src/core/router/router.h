#pragma once

// The router: the component that faces the gateways. It keeps one record per gateway it has heard
// of, checks that every gateway speaks only for itself, keeps each gateway's downlink schedule on
// the shared clock, and hands downlinks from brokers to the gateway's subscriptions.
//
//   Router router(settings);
//   CRV_RETURN_IF_ERROR(router.Init(*component));
//   ...
//   router.Shutdown();
//
// Trust belongs to the call: under "router.skip-verify-gateway-token" a call without a valid
// token is served, but what it brings is marked untrusted, and the records such calls make are
// bounded (oldest idle first out) and open no monitor streams until the gateway proves itself.
//
// Its ticks and the broker links' readers post work that calls back into the router: keep the
// router until the component (its timers and workers) is gone.

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "account/claims/claims.h"
#include "account/tokenkey/tokenkey.h"
#include "api/broker/broker.crv.h"
#include "api/router/router.crv.h"
#include "config/reader.h"
#include "core/band/config.h"
#include "core/component/component.h"
#include "core/router/broker_link.h"
#include "core/router/gateway/gateway.h"
#include "grpc/server/server_builder.h"
#include "grpc/crvctx/metadata.h"
#include "log/log.h"
#include "metrics/meter/meter.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"

namespace crv::core::router {

inline constexpr std::string_view kSkipVerifyKey = "router.skip-verify-gateway-token";
inline constexpr std::string_view kMaxTxPowerKey = "lorawan.max-tx-power";
inline constexpr std::chrono::seconds kTickInterval{5};
inline constexpr std::chrono::seconds kCleanupInterval{10};
inline constexpr std::chrono::seconds kRenewInterval{1};
inline constexpr std::chrono::seconds kActivationDeadline{5};

struct Options {
  // The router's own ID; empty: the component's.
  std::string id;
  // Null: the component's, at Init.
  utils::clock::Clock* clock = nullptr;
  utils::timer::Service* timers = nullptr;
  std::shared_ptr<const account::tokenkey::Provider> token_keys;
  log::InterfacePtr log;  // null: the component's, else the process logger
  // Records of gateways never seen with a valid token.
  std::size_t max_untrusted_gateways = 10'000;
  std::int64_t uplink_rate = 1500;
  std::chrono::nanoseconds uplink_per = std::chrono::minutes(1);
  std::int64_t status_rate = 10;
  std::chrono::nanoseconds status_per = std::chrono::minutes(1);
};

class RouterRPC;
class ManagerRPC;

class Router {
 public:
  using GatewayPtr = std::shared_ptr<gateway::Gateway>;

  Router(const config::Reader& settings, Options options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Keeps the component, refreshes the account servers' keys, announces the router, fills the
  // discovery client's broker list, starts the 5 s utilization tick and the 10 s schedule
  // clean-up, and reports healthy.
  Status Init(component::Component& component);
  // The gateways' service and the management service; after Init.
  Status RegisterRPC(rpc::server::ServerBuilder& builder);
  Status RegisterManager(rpc::server::ServerBuilder& builder);
  // Stops the ticks and closes every broker link; the links stay and are not dialled again.
  void Shutdown();

  // The gateway a call speaks for, and whether it proved it with a valid token.
  struct Caller {
    GatewayPtr gateway;
    bool trusted = false;
  };
  Result<Caller> GatewayFromMetadata(const rpc::crvctx::Metadata& md);
  // Finds or makes the record; never fails.
  GatewayPtr GetGateway(std::string_view id, bool trusted);
  // The record, when there is one.
  GatewayPtr FindGateway(std::string_view id) const;

  // Counts the uplink on its gateway, adds downlink options when someone subscribed, and hands it
  // to every broker announced for its address; a join request goes to HandleActivation.
  Status HandleUplink(const Caller& caller, api::router::UplinkMessage up);
  // HandleUplink when it cannot wait, so that a gRPC thread may run it: a data uplink (payload
  // already unmarshalled) whose brokers the discovery cache knows. Otherwise nothing, and up is
  // left as it was.
  std::optional<Status> TryHandleUplink(const Caller& caller, api::router::UplinkMessage& up);
  // Offers the join to every broker at once (5 s at most); the first answer that the gateway can
  // schedule wins.
  Result<api::router::DeviceActivationResponse> HandleActivation(
      const Caller& caller, api::router::DeviceActivationRequest req);
  // Finds or makes the link; dialling does not wait on the network.
  Result<std::shared_ptr<BrokerLink>> GetBroker(const api::discovery::Announcement& a);

  Status HandleGatewayStatus(const Caller& caller, std::shared_ptr<api::gateway::Status> status);
  // Caps the power, strips this router's prefix from the option's identifier and schedules the
  // downlink on the slot; an unknown gateway is not found, as its slot would be.
  Status HandleDownlink(api::broker::DownlinkMessage msg);
  // False with an internal error when the subscription ID is in use.
  Status SubscribeDownlink(const GatewayPtr& gw, std::string subscription,
                           gateway::Schedule::Offer offer);
  void UnsubscribeDownlink(const GatewayPtr& gw, std::string_view subscription);

  // The manager's read of one gateway: the claims must name the gateway or this router.
  Result<api::router::GatewayStatusResponse> ManagerGatewayStatus(
      const Result<account::claims::Claims>& claims, std::string_view gateway_id);
  // Empty before Init.
  api::router::Status GetStatus();

  void TickGateways();
  void CleanupSchedules();

  std::string_view id() const;
  bool skip_verify() const { return skip_verify_; }
  const band::Config& plans() const { return plans_; }
  std::size_t gateways() const;

 private:
  struct Entry {
    GatewayPtr gateway;
    bool trusted = false;                   // seen with a valid token
    std::list<std::string>::iterator idle;  // in untrusted_, while not trusted
  };

  log::Interface& Log() const { return *log_; }
  utils::clock::Clock& Clock() const {
    return options_.clock ? *options_.clock : utils::clock::SystemClock();
  }
  using BrokerLookup = std::optional<Result<api::discovery::discoveryclient::AnnouncementList>>;
  // With brokers empty, they are looked up on the way.
  Status HandleUplink(const Caller& caller, api::router::UplinkMessage up, BrokerLookup brokers);
  Status FanOut(const api::broker::DeviceActivationRequest& req,
                const api::discovery::discoveryclient::AnnouncementList& brokers,
                const log::InterfacePtr& log);
  std::size_t brokers() const;
  void OpenMonitor(const GatewayPtr& gw);
  void TouchLocked(Entry& e);

  Options options_;
  bool skip_verify_ = false;
  std::int64_t max_tx_power_ = 0;
  band::FixedConfig plans_;
  log::InterfacePtr log_;
  std::unique_ptr<account::claims::Parser> parser_;
  component::Component* component_ = nullptr;

  mutable std::shared_mutex gateways_mu_;
  std::map<std::string, Entry, std::less<>> gateways_;
  std::list<std::string> untrusted_;  // least recently used first

  struct Meters {
    explicit Meters(utils::clock::Clock& clock)
        : uplink(clock), downlink(clock), activations(clock), gateway_status(clock) {}
    metrics::meter::Meter uplink, downlink, activations, gateway_status;
  };
  std::unique_ptr<Meters> meters_;

  mutable std::shared_mutex brokers_mu_;
  std::map<std::string, std::shared_ptr<BrokerLink>, std::less<>> brokers_;
  bool shut_down_ = false;  // guarded by brokers_mu_

  std::unique_ptr<RouterRPC> rpc_;
  std::unique_ptr<ManagerRPC> manager_;
  utils::timer::Timer tick_, cleanup_, renew_;
};

}  // namespace crv::core::router
