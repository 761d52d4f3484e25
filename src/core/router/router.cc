/*
 * Decides which gateway a call speaks for, keeps one record for each such gateway, and moves
 * downlinks and status messages between these records, the broker links and the monitor. A call
 * enters through GatewayFromMetadata, which checks its ID and token and takes the record from
 * GetGateway; a broker's downlink enters through the callback that GetBroker hands to each link.
 * The gateway map and the broker map each have their own shared mutex. Init must run before the
 * Register methods and before GetBroker can dial, and Shutdown stops the timers and bars new
 * links.
 */
#include "core/router/router.h"

#include <mutex>
#include <utility>

#include "api/pool/announcement.h"
#include "api/stats/messages.h"
#include "core/router/rpc.h"
#include "api/trace/trace.h"
#include "core/band/frequency_plan.h"
#include "grpc/auth/credentials.h"
#include "grpc/crvctx/crvctx.h"
#include "utils/errors/errors.h"

namespace crv::core::router {

namespace errors = utils::errors;

// options_ is the first member, so it is filled before the others; the later initialisers must
// read options_, because the parameter has been moved from by then. With token_keys given, the
// parser exists at once and tokens can be checked without Init.
Router::Router(const config::Reader& settings, Options options)
    : options_(std::move(options)),
      skip_verify_(settings.GetBool(kSkipVerifyKey)),
      max_tx_power_(settings.GetInt(kMaxTxPowerKey)),
      plans_{{std::string(band::kEURX2DRKey), settings.GetInt(band::kEURX2DRKey)},
             {std::string(band::kUSFSBKey), settings.GetInt(band::kUSFSBKey)},
             {std::string(band::kAUFSBKey), settings.GetInt(band::kAUFSBKey)}},
      log_(options_.log ? options_.log : log::Default()) {
  // Table errors are only logged: construction goes on with whatever was set up.
  for (const Error& e : band::InitializeTables(settings)) Log().Warn(e.message());
  if (options_.token_keys) {
    parser_ = std::make_unique<account::claims::Parser>(
        options_.token_keys,
        Clock());
  }
}

Router::~Router() { Shutdown(); }

// Values given in Options win; the component only fills those that are null. The steps that can
// fail come before the timers start, so a failed Init leaves no periodic work that points at this
// router.
Status Router::Init(component::Component& component) {
  component_ = &component;
  if (!options_.log) log_ = component.Logger();
  if (!options_.timers) options_.timers = &component.Timers();
  // Taken from the timer service, so timers must be settled first; deadlines and clock readings
  // then share one time source.
  if (!options_.clock) options_.clock = &options_.timers->clock();
  if (!parser_ && component.TokenKeyProvider()) {
    parser_ = std::make_unique<account::claims::Parser>(component.TokenKeyProvider(),
                                                        *options_.clock);
  }
  meters_ = std::make_unique<Meters>(*options_.clock);
  if (skip_verify_) {
    Log().Warn("Gateway tokens are not verified (router.skip-verify-gateway-token): calls "
               "without a valid token are served as untrusted");
  }
  CRV_RETURN_IF_ERROR(component.UpdateTokenKey());
  CRV_RETURN_IF_ERROR(component.Announce());
  // The result is dropped on purpose: a failed broker lookup does not fail Init.
  if (auto* d = component.Discovery()) (void)d->GetAll("broker");
  tick_ = options_.timers->Every(kTickInterval, [this] { TickGateways(); });
  cleanup_ = options_.timers->Every(kCleanupInterval, [this] { CleanupSchedules(); });
  renew_ = options_.timers->Every(kRenewInterval, [this] {
    std::shared_lock l(brokers_mu_);
    for (auto& [id, link] : brokers_) link->Renew();
  });
  component.SetStatus(component::kHealthy);
  return {};
}

// Also run by the destructor, so it can run twice: the second pass cancels and closes again.
// Setting the flag under the exclusive lock leaves GetBroker two outcomes: its link is already in
// the map and gets closed below, or it sees the flag and makes none.
void Router::Shutdown() {
  tick_.Cancel();
  cleanup_.Cancel();
  renew_.Cancel();
  std::unique_lock l(brokers_mu_);
  shut_down_ = true;
  for (auto& [id, link] : brokers_) link->Close();
}

// Needs the component that Init stores, and fails with an internal error otherwise. The router
// owns the service object it registers.
Status Router::RegisterRPC(rpc::server::ServerBuilder& builder) {
  if (component_ == nullptr) return errors::NewErrInternal("RegisterRPC before Init");
  rpc_ = std::make_unique<RouterRPC>(*this, *component_, options_);
  rpc_->RegisterRPC(builder);
  return {};
}

Status Router::RegisterManager(rpc::server::ServerBuilder& builder) {
  if (component_ == nullptr) return errors::NewErrInternal("RegisterManager before Init");
  manager_ = std::make_unique<ManagerRPC>(*this, *component_);
  manager_->RegisterRPC(builder);
  return {};
}

// The announcement's ID alone is the key, so a known ID gets its existing link even after
// Shutdown. A failed dial stores nothing, and the next call tries again.
Result<std::shared_ptr<BrokerLink>> Router::GetBroker(const api::discovery::Announcement& a) {
  {
    std::shared_lock l(brokers_mu_);
    if (auto it = brokers_.find(a.ID); it != brokers_.end()) return it->second;
  }
  if (component_ == nullptr) return errors::NewErrInternal("No component");
  std::unique_lock l(brokers_mu_);
  // Another thread may have added the link between the release of the shared lock and this one;
  // without the second look the same broker would be dialled twice.
  if (auto it = brokers_.find(a.ID); it != brokers_.end()) return it->second;
  if (shut_down_) return errors::NewErrUnavailable("Router shut down");
  // Dialling makes a channel; it connects in the background.
  CRV_ASSIGN_OR_RETURN(rpc::server::Connection conn,
                       api::pool::DialAnnouncement(a, &component_->Pool()));
  api::broker::brokerclient::ClientConfig config =
      api::broker::brokerclient::DefaultClientConfig(component_->Context());
  config.Logger = log_;
  auto link = std::make_shared<BrokerLink>(
      a.ID, std::move(conn), std::move(config), std::string(id()), component_->Workers(),
      [this](api::broker::DownlinkMessage m) { return HandleDownlink(std::move(m)); });
  // Started before it enters the map, so other callers only find a link that is already running.
  link->Start();
  brokers_.emplace(a.ID, link);
  return link;
}

std::size_t Router::brokers() const {
  std::shared_lock l(brokers_mu_);
  return brokers_.size();
}

std::string_view Router::id() const {
  if (!options_.id.empty() || component_ == nullptr) return options_.id;
  return component_->Identity().ID;
}

// Starts from a refusal that only a valid token whose subject equals the ID clears. With a token
// for gw-1 and the ID gw-2, the call is refused, or under skip_verify_ served as gw-2 with trusted
// false. Refusals return before GetGateway, so they leave no record behind.
Result<Router::Caller> Router::GatewayFromMetadata(const rpc::crvctx::Metadata& md) {
  const std::string* id = md.First("id");
  if (id == nullptr || id->empty()) return rpc::crvctx::ErrNoID;
  // The ID goes out again as the monitor streams' "id".
  if (!rpc::crvctx::CheckEntry("id", *id).ok())
    return errors::NewErrInvalidArgument("Metadata", "id not valid");
  Error pending = errors::NewErrPermissionDenied("Gateway not authenticated");
  bool authenticated = false;
  const std::string* token = md.First("token");
  if (token != nullptr && !token->empty()) {
    // Applies under skip_verify_ too: a token that nothing can check is an error, while a missing
    // token is not.
    if (!parser_) return errors::NewErrInternal("No token provider configured");
    Result<account::claims::GatewayClaims> c = parser_->FromGatewayToken(*token);
    if (!c.ok()) {
      pending = errors::NewErrPermissionDenied("Gateway token invalid: " + c.error().message());
    } else if (c->Subject != *id) {
      pending = errors::NewErrPermissionDenied(fmt::format(
          "Token subject \"{}\" not consistent with gateway ID \"{}\"", c->Subject, *id));
    } else {
      pending = Error();
      authenticated = true;
    }
  }
  if (pending && !skip_verify_) return pending;
  Caller caller{.gateway = GetGateway(*id, authenticated), .trusted = authenticated};
  // Only a proven token is stored, so an untrusted call cannot replace the one the gateway holds.
  // authenticated also implies that token is not null.
  if (authenticated) caller.gateway->SetAuth(*token, true);
  return caller;
}

// Does not count as use: the idle order stays as it was. The shared pointer keeps the record alive
// even if it is evicted right after.
Router::GatewayPtr Router::FindGateway(std::string_view id) const {
  std::shared_lock l(gateways_mu_);
  auto it = gateways_.find(id);
  return it == gateways_.end() ? nullptr : it->second.gateway;
}

// Moves the entry to the most recently used end. splice relinks the node, so e.idle stays valid.
// Needs gateways_mu_ held exclusively and an entry that is not trusted, since only those are in
// the list.
void Router::TouchLocked(Entry& e) {
  untrusted_.splice(untrusted_.end(), untrusted_, e.idle);
}

// Trust on a record only ever rises: an untrusted call for a trusted record gets that record
// unchanged. Making a record dereferences options_.timers, which Options or Init must have set.
Router::GatewayPtr Router::GetGateway(std::string_view id, bool trusted) {
  {
    std::shared_lock l(gateways_mu_);
    auto it = gateways_.find(id);
    // Only trusted records can take this short path; an untrusted one has to move in the idle
    // list, which needs the exclusive lock.
    if (it != gateways_.end() && it->second.trusted) return it->second.gateway;
  }
  GatewayPtr gw;
  bool open_monitor = false;
  {
    std::unique_lock l(gateways_mu_);
    auto it = gateways_.find(id);
    if (it == gateways_.end()) {
      if (!trusted) {
        // Makes room before the insert. With a limit of 2 and the list b, a, a new c evicts b and
        // leaves a, c. The map entry goes first because its key is read from the list's front
        // element.
        while (!untrusted_.empty() && untrusted_.size() >= options_.max_untrusted_gateways) {
          gateways_.erase(untrusted_.front());
          untrusted_.pop_front();
        }
      }
      Entry e{.gateway = gateway::Gateway::New(log_, std::string(id), *options_.timers),
              .trusted = trusted,
              .idle = untrusted_.end()};
      it = gateways_.emplace(std::string(id), std::move(e)).first;
      if (!trusted) it->second.idle = untrusted_.insert(untrusted_.end(), it->first);
      open_monitor = trusted;
    } else if (trusted && !it->second.trusted) {
      // Promotion takes the record out of the idle list, so it can no longer be evicted and no
      // longer counts towards the limit.
      it->second.trusted = true;
      untrusted_.erase(it->second.idle);
      it->second.idle = untrusted_.end();
      open_monitor = true;
    } else if (!it->second.trusted) {
      TouchLocked(it->second);
    }
    gw = it->second.gateway;
  }
  // Runs after the lock is released, and once per record, at its trusted creation or its
  // promotion. Another thread may see the record before its monitor is set, so users of Monitor()
  // test for null.
  if (open_monitor) OpenMonitor(gw);
  return gw;
}

void Router::OpenMonitor(const GatewayPtr& gw) {
  if (component_ == nullptr) return;
  const auto& identity = component_->Identity();
  std::vector<std::pair<std::string_view, std::string_view>> md{{"id", gw->id()}};
  if (!identity.ID.empty()) {
    md.emplace_back("service-name", identity.ServiceName);
    md.emplace_back("service-version", identity.ServiceVersion);
    md.emplace_back("net-address", identity.NetAddress);
  }
  const rpc::crvctx::Context ctx =
      rpc::crvctx::OutgoingContextWithMergedMetadata(rpc::crvctx::Context(), md);
  // The gateway keeps its monitor, so a shared pointer in the credentials could make the two keep
  // each other alive. The token is read when the function is called, which picks up tokens stored
  // later by SetAuth; a gone gateway or another ID gives an empty string.
  std::weak_ptr<gateway::Gateway> weak = gw;
  const auto creds = rpc::auth::TokenCredentials::WithTokenFunc(
      "id", [weak, id = gw->id()](std::string_view v) -> std::string {
        auto g = weak.lock();
        return g && v == id ? g->Token() : std::string();
      });
  rpc::server::CallOptions options;
  options.credentials = creds.AsCallOption();
  gw->SetMonitor(component_->Monitor().GatewayClient(ctx, options));
}

std::size_t Router::gateways() const {
  std::shared_lock l(gateways_mu_);
  return gateways_.size();
}

Status Router::HandleGatewayStatus(const Caller& caller,
                                   std::shared_ptr<api::gateway::Status> status) {
  const auto start = Clock().Now();
  if (meters_) meters_->gateway_status.Mark();
  status->Router = std::string(id());
  Status s = caller.gateway->HandleStatus(status, caller.trusted);
  auto log = caller.gateway->ctx();
  if (!s.ok()) {
    log->WithError(s.error())->Warn("Could not handle gateway status");
  } else {
    log->Info("Handled gateway status", {{"Duration", Clock().Now() - start}});
  }
  // Sent whether or not the gateway accepted the status.
  if (auto m = caller.gateway->Monitor()) m->Send(std::shared_ptr<const api::gateway::Status>(status));
  return s;
}

// Works on msg in place and schedules a copy of its parts, so that msg is still whole for the
// monitor if the downlink is dropped. The monitor then sees the capped power too.
Status Router::HandleDownlink(api::broker::DownlinkMessage msg) {
  if (meters_) meters_->downlink.Mark();
  msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "receive");
  if (!msg.DownlinkOption) {
    return errors::NewErrInvalidArgument("Downlink", "no downlink option");
  }
  api::broker::DownlinkOption& option = *msg.DownlinkOption;
  // Zero means no cap. With a cap of 14, a power of 27 becomes 14 and a power of 10 stays.
  if (max_tx_power_ != 0 && max_tx_power_ < option.GatewayConfiguration.Power) {
    option.GatewayConfiguration.Power = static_cast<std::int32_t>(max_tx_power_);
  }
  api::router::DownlinkMessage down;
  down.Payload = msg.Payload;
  down.ProtocolConfiguration = option.ProtocolConfiguration;
  down.GatewayConfiguration = option.GatewayConfiguration;
  down.Trace = msg.Trace;
  std::string_view identifier = option.Identifier;
  const std::string_view own = id();
  // For the ID r1, "r1:abc" becomes "abc", while "r2:abc" stays whole. The size test comes first
  // so that the index of the colon is within the string.
  if (!own.empty() && identifier.size() > own.size() && identifier.substr(0, own.size()) == own &&
      identifier[own.size()] == ':') {
    identifier.remove_prefix(own.size() + 1);
  }
  // A downlink names no gateway it could create: only a slot of a known one.
  GatewayPtr gw = FindGateway(option.GatewayID);
  Status s = gw ? gw->HandleDownlink(identifier, std::move(down))
                : Status(errors::NewErrNotFound(std::string(identifier)));
  if (!s.ok()) {
    msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "drop", "reason", s.error());
    if (gw) {
      if (auto m = gw->Monitor()) {
        m->Send(std::make_shared<const api::broker::DownlinkMessage>(std::move(msg)));
      }
    }
  }
  return s;
}

Status Router::SubscribeDownlink(const GatewayPtr& gw, std::string subscription,
                                 gateway::Schedule::Offer offer) {
  if (!gw->schedule().Subscribe(std::move(subscription), std::move(offer))) {
    return errors::NewErrInternal("Already subscribed to downlink for " + gw->id());
  }
  return {};
}

void Router::UnsubscribeDownlink(const GatewayPtr& gw, std::string_view subscription) {
  gw->schedule().Stop(subscription);
}

// Rights are checked before the lookup, so a caller without them gets the same answer for known
// and unknown gateways.
Result<api::router::GatewayStatusResponse> Router::ManagerGatewayStatus(
    const Result<account::claims::Claims>& claims, std::string_view gateway_id) {
  if (gateway_id.empty()) {
    return errors::NewErrInvalidArgument("Gateway Status Request", "ID is required");
  }
  if (!claims.ok()) return errors::NewErrPermissionDenied("No access");
  const account::claims::Claims* c = &*claims;
  if (!account::claims::GatewayAccess(c, gateway_id) &&
      !account::claims::HasScope(c, "components:" + std::string(id()))) {
    return errors::NewErrPermissionDenied("No access");
  }
  GatewayPtr gw = FindGateway(gateway_id);
  if (!gw) return errors::NewErrNotFound("Gateway " + std::string(gateway_id));
  api::router::GatewayStatusResponse res;
  const auto seen = gw->LastSeen();
  res.LastSeen = seen == utils::clock::WallTime{}
                     ? 0
                     : std::chrono::duration_cast<std::chrono::nanoseconds>(
                           seen.time_since_epoch())
                           .count();
  res.Status = *gw->status().Get();
  return res;
}

api::router::Status Router::GetStatus() {
  api::router::Status st;
  if (!meters_) return st;
  api::stats::FillCommon(st, *meters_);
  st.GatewayStatus = api::stats::ToMessage(meters_->gateway_status.Read());
  // Counts all records, untrusted ones included. Each count takes its own lock, so the two can
  // come from slightly different moments.
  st.ConnectedGateways = static_cast<std::uint32_t>(gateways());
  st.ConnectedBrokers = static_cast<std::uint32_t>(brokers());
  return st;
}

void Router::TickGateways() {
  std::shared_lock l(gateways_mu_);
  for (auto& [id, e] : gateways_) e.gateway->utilization().Tick();
}

void Router::CleanupSchedules() {
  // The copied pointers let Cleanup run without gateways_mu_, so a long sweep does not hold up new
  // gateways, and they keep a record alive if it is evicted meanwhile.
  std::vector<GatewayPtr> all;
  {
    std::shared_lock l(gateways_mu_);
    all.reserve(gateways_.size());
    for (auto& [id, e] : gateways_) all.push_back(e.gateway);
  }
  for (const GatewayPtr& gw : all) gw->schedule().Cleanup();
}

}  // namespace crv::core::router
