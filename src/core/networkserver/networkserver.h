#pragma once

// The network server's logic: the owner of the device sessions behind the broker. It proposes
// device addresses from its prefixes, names the devices a frame may belong to, tracks frame
// counters, answers MAC commands, steers data rates and completes downlinks. The RPC adapters call
// the Handle operations from worker threads: every call works on its own copy of the device, and
// the settings are copied once when the server is made.
//
//   NetworkServer ns(store, settings);
//   CRV_RETURN_IF_ERROR(ns.UsePrefix(prefix, {"otaa", "abp"}));
//   CRV_RETURN_IF_ERROR(ns.Init(*component));
//   component->ServerOptions(builder, listen);
//   CRV_RETURN_IF_ERROR(ns.RegisterRPC(builder));
//   CRV_RETURN_IF_ERROR(ns.RegisterManager(builder));
//   CRV_ASSIGN_OR_RETURN(auto server, builder.BuildAndStart());
//   component->RegisterRPC(*server);

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/broker/broker.crv.h"
#include "api/handler/handler.crv.h"
#include "api/networkserver/networkserver.crv.h"
#include "api/protocol/lorawan/device.crv.h"
#include "api/protocol/lorawan/device_address.crv.h"
#include "config/reader.h"
#include "config/store.h"
#include "core/band/frequency_plan.h"
#include "core/component/component.h"
#include "core/networkserver/device/gauge.h"
#include "core/networkserver/device/store.h"
#include "core/types/dev_addr_prefix.h"
#include "grpc/server/server_builder.h"
#include "log/log.h"
#include "metrics/meter/meter.h"
#include "random/random.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"

namespace crv::core::networkserver {

namespace broker = ::crv::api::broker;
namespace lorawan_api = ::crv::api::protocol::lorawan;
using types::SysNanos;

// The margin (dB) a device keeps when it has none of its own.
inline constexpr std::int32_t kDefaultADRMargin = 15;

// The settings the server copies when it is made.
inline constexpr std::string_view kNetIDKey = "networkserver.net-id";
inline constexpr std::string_view kForceADROptimizeKey = "networkserver.force-adr-optimize";
inline constexpr std::string_view kDisableRegistrationsEnv = "DISABLE_DEVICE_REGISTRATIONS";

struct Options {
  utils::clock::Clock* clock = &utils::clock::SystemClock();
  log::InterfacePtr log{};              // null: the process logger
  random::Interface* random = nullptr;  // null: the process-wide pseudo-random source
  config::EnvLookup env = config::ProcessEnv;
  device::DeviceGauge* gauge = nullptr;  // refreshed by the management services; null: none
};

class RPC;
class ManagerRPC;

class NetworkServer {
 public:
  NetworkServer(std::shared_ptr<device::Store> store, const config::Reader& settings,
                Options options = {});
  ~NetworkServer();
  NetworkServer(const NetworkServer&) = delete;
  NetworkServer& operator=(const NetworkServer&) = delete;

  // After the prefixes, before serving: keeps the component, whose worker pool, timers, key and
  // account-server keys the services use, starts the status meters, fetches the account servers'
  // keys once and reports healthy.
  Status Init(component::Component& component);
  // The largest request the server reads: an uplink with the metadata of a few thousand
  // gateways, a device, a page request. The framework refuses a larger one before it is read
  // whole, and a decoded request may take a small multiple of this from the heap.
  static constexpr int kMaxRequestBytes = 512 * 1024;

  // The broker's service and the management services, with the request size limit; after
  // Init, on the builder the component configured.
  Status RegisterRPC(rpc::server::ServerBuilder& builder);
  Status RegisterManager(rpc::server::ServerBuilder& builder);
  // After the gRPC server stopped: stops the gauge's refresh, answers the callers waiting for
  // their rate and waits for the calls under way on the pool, which use the store.
  void Shutdown();

  // Prefixes are added before the server handles anything.
  Status UsePrefix(const types::DevAddrPrefix& prefix, std::vector<std::string> usages);
  // The prefixes configured for every one of the usages.
  std::vector<types::DevAddrPrefix> GetPrefixesFor(std::span<const std::string> usages) const;
  // A random address within a prefix that fits the usages.
  Result<types::DevAddr> GetDevAddr(std::span<const std::string> usages);

  Result<api::networkserver::DevicesResponse> HandleGetDevices(
      const api::networkserver::DevicesRequest& req);
  Result<broker::DeduplicatedDeviceActivationRequest> HandlePrepareActivation(
      broker::DeduplicatedDeviceActivationRequest req);
  Result<api::handler::DeviceActivationResponse> HandleActivate(
      api::handler::DeviceActivationResponse res);
  // Hands a frame on once: one whose counter is the stored one (another road of it saved first;
  // a confirmed frame may repeat the last counter) is invalid argument ("Uplink", "FCnt already
  // handled"). One whose save lost to another road's is handled again on the new record, up to
  // kUplinkAttempts times, then fails with the store's "redis: transaction failed".
  Result<broker::DeduplicatedUplinkMessage> HandleUplink(broker::DeduplicatedUplinkMessage msg);
  Result<broker::DownlinkMessage> HandleDownlink(broker::DownlinkMessage msg);

  // The management calls behind the caller checks.
  Result<lorawan_api::Device> GetDevice(const lorawan_api::DeviceIdentifier& id);
  // A check of the stored device before it is changed (the caller's rights on its application).
  using DeviceCheck = std::function<Status(const device::Device&)>;
  // Saves on the one read that was checked: a device created, replaced or deleted meanwhile is
  // read and checked again.
  Status SetDevice(const lorawan_api::Device& msg, const DeviceCheck& may_change = {});
  Status DeleteDevice(const lorawan_api::DeviceIdentifier& id);
  lorawan_api::PrefixesResponse GetPrefixes() const;
  Result<lorawan_api::DevAddrResponse> GetDevAddr(const lorawan_api::DevAddrRequest& req);
  // Empty before Init.
  api::networkserver::Status GetStatus();

  const types::NetID& net_id() const { return net_id_; }
  bool registrations_disabled() const { return registrations_disabled_; }

 private:
  struct Prefix {
    types::DevAddrPrefix prefix;
    std::vector<std::string> usages;
  };

  // How often a save that lost to another one reads the device again.
  static constexpr int kSaveAttempts = 3;
  // How often an uplink is handled on a record that a road of an older frame saved meanwhile.
  static constexpr int kUplinkAttempts = 5;

  Result<band::FrequencyPlan> Plan(std::string_view name) const;
  SysNanos WallNow() const;
  log::Interface& Log() const { return *log_; }

  Status HandleUplinkMAC(broker::DeduplicatedUplinkMessage& msg, device::Device& dev,
                         broker::DownlinkMessage& tmpl, device::FrameHistory& frames);
  Status HandleUplinkADR(broker::DeduplicatedUplinkMessage& msg, device::Device& dev,
                         broker::DownlinkMessage& tmpl, device::FrameHistory& frames);
  // Puts the due LinkADRReq commands into the frame when they fit.
  Status SetADR(lorawan_api::MACPayload& frame, device::Device& dev) const;

  std::shared_ptr<device::Store> store_;
  utils::clock::Clock& clock_;
  log::InterfacePtr log_;
  random::Interface* random_;
  std::vector<Prefix> prefixes_;

  // Copied from the settings once.
  types::NetID net_id_{};
  bool force_adr_optimize_ = false;
  std::int64_t eu_rx2_dr_ = 0;
  bool registrations_disabled_ = false;
  band::FixedConfig band_config_;

  struct Meters {
    explicit Meters(utils::clock::Clock& clock)
        : uplink(clock), downlink(clock), activations(clock) {}
    metrics::meter::Meter uplink, downlink, activations;
  };
  // Written by Init, before any call: read without a lock.
  std::unique_ptr<Meters> meters_;
  void Mark(metrics::meter::Meter Meters::*meter) {
    if (meters_) ((*meters_).*meter).Mark();
  }

  device::DeviceGauge* gauge_;
  component::Component* component_ = nullptr;
  std::unique_ptr<RPC> rpc_;
  std::unique_ptr<ManagerRPC> manager_;
};

}  // namespace crv::core::networkserver
