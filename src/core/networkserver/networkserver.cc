/*
 * Sets up the network server and its parts: it copies the settings, keeps the address prefixes,
 * proposes device addresses, and creates and stops the RPC adapters that call back into it.
 * Settings and environment are read in the constructor, so later changes to them have no effect
 * here. The prefixes come next, as they are read without a lock once calls arrive. Init follows,
 * and then the two Register methods, which need the component it keeps.
 */
#include "core/networkserver/networkserver.h"

#include "api/stats/messages.h"
#include "core/networkserver/manager_rpc.h"
#include "core/networkserver/rpc.h"
#include "pseudorandom/pseudorandom.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {

namespace errors = utils::errors;

NetworkServer::NetworkServer(std::shared_ptr<device::Store> store, const config::Reader& settings,
                             Options options)
    : store_(std::move(store)),
      clock_(*options.clock),
      log_(options.log ? std::move(options.log) : log::Default()),
      random_(options.random),
      gauge_(options.gauge) {
  const auto net_id = static_cast<std::uint32_t>(settings.GetInt(kNetIDKey));
  // The low three bytes of the setting, highest first: 0x13 becomes 00 00 13. Bits above the 24th
  // are dropped.
  net_id_.bytes = {static_cast<std::uint8_t>(net_id >> 16), static_cast<std::uint8_t>(net_id >> 8),
                   static_cast<std::uint8_t>(net_id)};
  force_adr_optimize_ = settings.GetBool(kForceADROptimizeKey);
  // Read once for both the member and the plans' settings below, so the two cannot differ.
  eu_rx2_dr_ = settings.GetInt(band::kEURX2DRKey);
  // The plans read their settings on every build: they get this copy, not the live settings.
  band_config_ =
      band::FixedConfig{{std::string(band::kEURX2DRKey), eu_rx2_dr_},
                        {std::string(band::kUSFSBKey), settings.GetInt(band::kUSFSBKey)},
                        {std::string(band::kAUFSBKey), settings.GetInt(band::kAUFSBKey)}};
  registrations_disabled_ = config::EnvBool(std::string(kDisableRegistrationsEnv), options.env);
}

// Defined here because the header only declares RPC and ManagerRPC, and unique_ptr needs the full
// types to delete them. As the last members they are destroyed first, while the store and meters
// still exist.
NetworkServer::~NetworkServer() = default;

Status NetworkServer::Init(component::Component& component) {
  // Only a pointer is kept: the component must outlive the adapters, which use its pool.
  component_ = &component;
  meters_ = std::make_unique<Meters>(clock_);
  // A failed key fetch ends Init with that error, before the component is reported healthy.
  CRV_RETURN_IF_ERROR(component.UpdateTokenKey());
  component.SetStatus(component::kHealthy);
  return {};
}

Status NetworkServer::RegisterRPC(rpc::server::ServerBuilder& builder) {
  if (component_ == nullptr) return errors::NewErrInternal("RegisterRPC before Init");
  rpc_ =
      std::make_unique<RPC>(*this, component_->Workers(), component_->Identity().PublicKey, clock_);
  rpc_->RegisterRPC(builder);
  // The limit belongs to the whole gRPC server, not to one service. Both Register methods set the
  // same value, so their order does not matter.
  builder.grpc().SetMaxReceiveMessageSize(kMaxRequestBytes);
  return {};
}

Status NetworkServer::RegisterManager(rpc::server::ServerBuilder& builder) {
  if (component_ == nullptr) return errors::NewErrInternal("RegisterManager before Init");
  manager_ =
      std::make_unique<ManagerRPC>(*this, component_->Workers(), component_->TokenKeyProvider(),
                                   component_->Timers(), ManagerOptions{.gauge = gauge_});
  manager_->RegisterRPC(builder);
  builder.grpc().SetMaxReceiveMessageSize(kMaxRequestBytes);
  return {};
}

void NetworkServer::Shutdown() {
  // Both adapters hold a reference to this server, so their work must end before it is destroyed.
  // Either is null when its Register method was not called or failed before creating it.
  if (manager_) manager_->Stop();
  if (rpc_) rpc_->Stop();
}

Status NetworkServer::UsePrefix(const types::DevAddrPrefix& prefix,
                                std::vector<std::string> usages) {
  if (prefix.Length < 7) return errors::NewErrInvalidArgument("Prefix", "invalid length");
  // The top seven bits of an address hold the low seven bits of the net id, which is why a shorter
  // prefix is refused above. For net id 0x000013 the first byte must be 0x26 or 0x27, since 0x26
  // >> 1 is 0x13.
  if ((prefix.DevAddr.bytes[0] >> 1) != (net_id_.bytes[2] & 0x7F)) {
    return errors::NewErrInvalidArgument("Prefix", "invalid netID");
  }
  // A prefix given again gets the new usages in place. A second entry would list it twice and give
  // it two chances in the pick of GetDevAddr.
  for (Prefix& p : prefixes_) {
    if (p.prefix == prefix) {
      p.usages = std::move(usages);
      return {};
    }
  }
  prefixes_.push_back({prefix, std::move(usages)});
  return {};
}

std::vector<types::DevAddrPrefix> NetworkServer::GetPrefixesFor(
    std::span<const std::string> usages) const {
  std::vector<types::DevAddrPrefix> out;
  for (const Prefix& p : prefixes_) {
    std::size_t matches = 0;
    for (const std::string& want : usages) {
      for (const std::string& have : p.usages) matches += want == have ? 1 : 0;
    }
    // Wanting "otaa" and "abp" from a prefix configured for "otaa" alone counts 1 of 2, so it is
    // left out. An empty request counts 0 of 0 and takes every prefix.
    if (matches == usages.size()) out.push_back(p.prefix);
  }
  return out;
}

Result<types::DevAddr> NetworkServer::GetDevAddr(std::span<const std::string> usages) {
  types::DevAddr addr;
  // An injected source serves both these bytes and the pick below, so the two draws come from the
  // same place.
  if (random_ != nullptr) {
    random_->FillBytes(addr.bytes);
  } else {
    pseudorandom::FillBytes(addr.bytes);
  }
  const std::vector<types::DevAddrPrefix> fit = GetPrefixesFor(usages);
  if (fit.empty()) {
    // Joined by spaces for the error text: "otaa" and "abp" show as [otaa abp].
    std::string list;
    for (const std::string& u : usages) {
      if (!list.empty()) list += ' ';
      list += u;
    }
    return errors::NewErrNotFound("DevAddr prefix with constraints [" + list + "]");
  }
  const auto n = static_cast<std::int64_t>(fit.size());
  // The list is not empty here, so n is at least 1. The draw is over prefixes, without regard to
  // how many addresses each one covers.
  CRV_ASSIGN_OR_RETURN(std::int64_t pick,
                       random_ != nullptr ? random_->Intn(n) : pseudorandom::Intn(n));
  // The prefix sets the leading bits and the random bytes keep the rest: 25 of the 32 bits under a
  // prefix of length 7.
  return addr.WithPrefix(fit[static_cast<std::size_t>(pick)]);
}

Result<band::FrequencyPlan> NetworkServer::Plan(std::string_view name) const {
  return band::Get(name, band_config_);
}

SysNanos NetworkServer::WallNow() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall());
}

lorawan_api::PrefixesResponse NetworkServer::GetPrefixes() const {
  lorawan_api::PrefixesResponse res;
  for (const Prefix& p : prefixes_) {
    res.Prefixes.push_back({.Prefix = p.prefix.String(), .Usage = p.usages});
  }
  return res;
}

Result<lorawan_api::DevAddrResponse> NetworkServer::GetDevAddr(
    const lorawan_api::DevAddrRequest& req) {
  // The explicit span selects the overload that takes usages; its not-found error goes to the
  // caller as it is.
  CRV_ASSIGN_OR_RETURN(types::DevAddr addr, GetDevAddr(std::span<const std::string>(req.Usage)));
  lorawan_api::DevAddrResponse res;
  res.DevAddr = addr;
  return res;
}

api::networkserver::Status NetworkServer::GetStatus() {
  api::networkserver::Status st;
  // Before Init the rates are absent rather than zero, so a reader can tell the two apart.
  if (!meters_) return st;
  api::stats::FillCommon(st, *meters_);
  return st;
}

}  // namespace crv::core::networkserver
