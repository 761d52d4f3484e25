#pragma once

// The network server's logic: the owner of the device sessions behind the broker. It proposes
// device addresses from its prefixes, names the devices a frame may belong to, tracks frame
// counters, answers MAC commands, steers data rates and completes downlinks. The RPC adapters call
// the Handle operations from worker threads: every call works on its own copy of the device, and
// the settings are copied once when the server is made.
//
//   NetworkServer ns(store, settings);
//   CRV_RETURN_IF_ERROR(ns.UsePrefix(prefix, {"otaa", "abp"}));
//   CRV_ASSIGN_OR_RETURN(auto answer, ns.HandleUplink(std::move(uplink)));

#include <array>
#include <cstdint>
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
#include "core/networkserver/device/store.h"
#include "core/types/dev_addr_prefix.h"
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
};

class NetworkServer {
 public:
  NetworkServer(std::shared_ptr<device::Store> store, const config::Reader& settings,
                Options options = {});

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
  Result<broker::DeduplicatedUplinkMessage> HandleUplink(broker::DeduplicatedUplinkMessage msg);
  Result<broker::DownlinkMessage> HandleDownlink(broker::DownlinkMessage msg);

  // The management calls behind the caller checks.
  Result<lorawan_api::Device> GetDevice(const lorawan_api::DeviceIdentifier& id);
  Status SetDevice(const lorawan_api::Device& msg);
  Status DeleteDevice(const lorawan_api::DeviceIdentifier& id);
  lorawan_api::PrefixesResponse GetPrefixes() const;
  Result<lorawan_api::DevAddrResponse> GetDevAddr(const lorawan_api::DevAddrRequest& req);
  api::networkserver::Status GetStatus();

  const types::NetID& net_id() const { return net_id_; }
  bool registrations_disabled() const { return registrations_disabled_; }

 private:
  struct Prefix {
    types::DevAddrPrefix prefix;
    std::vector<std::string> usages;
  };

  Result<band::FrequencyPlan> Plan(std::string_view name) const;
  SysNanos WallNow() const;
  log::Interface& Log() const { return *log_; }

  Status HandleUplinkMAC(broker::DeduplicatedUplinkMessage& msg, device::Device& dev,
                         broker::DownlinkMessage& tmpl);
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

  metrics::meter::Meter uplink_meter_, downlink_meter_, activations_meter_;
};

}  // namespace crv::core::networkserver
