/*
 * Puts the discovery operations on top of an announcement store. Requests have their names
 * checked, go to services_ (the plain store, or the cache once it is enabled) and come back
 * converted to API messages. Listings also pass through Answer, which cuts the page when the cache
 * is on and drops what the monitor rejects. The monitor reads backing_ directly. Caching and
 * monitoring are optional, and the pointers behind them are set without a lock, so set-up has to
 * finish before calls arrive.
 */
#include "core/discovery/discovery.h"

#include <algorithm>
#include <utility>

#include "api/validation.h"
#include "core/discovery/announcement/metadata.h"
#include "core/discovery/announcement/redis_store.h"
#include "core/discovery/server.h"
#include "core/storage/list_options.h"

namespace crv::core::discovery {

using announcement::AnnouncementPtr;

namespace {

// Names become parts of Redis keys joined by ':', so they follow the identifier rule first: one
// holding ':' would name another owner's key.
Status CheckID(std::string_view id, std::string_view field) {
  return api::NotEmptyAndValidID(id, field);
}

Status CheckKey(std::string_view service, std::string_view id) {
  CRV_RETURN_IF_ERROR(CheckID(service, "ServiceName"));
  return CheckID(id, "ID");
}

// Parses first, since only the parsed variant tells which kind it is. Application and gateway IDs
// then get the same identifier check as service names; the other kinds pass through as parsed.
Result<announcement::Metadata> ParseKeyedMetadata(const api::discovery::Metadata& m) {
  CRV_ASSIGN_OR_RETURN(announcement::Metadata md, announcement::ParseMetadata(m));
  if (const auto* a = std::get_if<announcement::AppIDMetadata>(&md)) {
    CRV_RETURN_IF_ERROR(CheckID(a->AppID, "AppID"));
  } else if (const auto* g = std::get_if<announcement::GatewayIDMetadata>(&md)) {
    CRV_RETURN_IF_ERROR(CheckID(g->GatewayID, "GatewayID"));
  }
  return md;
}

}  // namespace

// backing_ is declared before services_, so it copies the pointer before the move empties the
// parameter. Swapping the members would leave backing_ null.
Discovery::Discovery(std::shared_ptr<announcement::Store> store, utils::clock::Clock& clock)
    : backing_(store), services_(std::move(store)), clock_(clock) {}

// Defined here because the header only forward-declares Server, and destroying the unique_ptr
// needs the complete type.
Discovery::~Discovery() = default;

std::unique_ptr<Discovery> Discovery::NewRedisDiscovery(
    std::shared_ptr<storage::redis::Client> client, utils::clock::Clock& clock) {
  return std::make_unique<Discovery>(
      std::make_shared<announcement::RedisAnnouncementStore>(std::move(client), "discovery", clock),
      clock);
}

// Wraps backing_, not services_, so a second call replaces the cache instead of stacking one on
// another.
void Discovery::WithCache(const announcement::CacheOptions& options) {
  cache_ = std::make_shared<announcement::CachedAnnouncementStore>(backing_, options, clock_);
  services_ = cache_;
}

void Discovery::WithMasterAuthServers(const std::vector<std::string>& ids) {
  master_auth_servers_.insert(ids.begin(), ids.end());
}

bool Discovery::IsMasterAuthServer(std::string_view id) const {
  // The set's transparent comparator lets a string_view be looked up without building a string.
  return master_auth_servers_.find(id) != master_auth_servers_.end();
}

// A later call returns the existing monitor and ignores its logger.
Monitor& Discovery::StartMonitor(log::InterfacePtr logger) {
  // The monitor lists the store itself: the cache keeps no whole list of every service.
  if (!monitor_) monitor_ = std::make_unique<Monitor>(backing_, clock_, std::move(logger));
  return *monitor_;
}

void Discovery::MonitorServiceConnectivity(utils::timer::Service& timers,
                                           utils::workers::Pool& pool, log::InterfacePtr logger) {
  StartMonitor(std::move(logger)).Start(timers, pool);
}

Status Discovery::UpdateStatus() {
  if (!monitor_) return utils::errors::NewErrInternal("the connectivity monitor is not started");
  return monitor_->UpdateStatus();
}

Status Discovery::Init(component::Component& component) {
  // A failed key fetch returns before the server exists, so RegisterRPC would then register
  // nothing and the component is not marked healthy here.
  CRV_RETURN_IF_ERROR(component.UpdateTokenKey());
  server_ = std::make_unique<Server>(*this, component);
  component.SetStatus(component::kHealthy);
  return {};
}

void Discovery::RegisterRPC(rpc::server::ServerBuilder& builder) {
  if (server_) server_->RegisterRPC(builder);
}

void Discovery::Shutdown() {
  // The server stops first because calls still under way use monitor_ in Announce and Answer;
  // resetting it earlier would pull it from under them.
  if (server_) server_->Stop();
  monitor_.reset();
}

Status Discovery::Announce(const api::discovery::Announcement& in) {
  CRV_RETURN_IF_ERROR(CheckKey(in.ServiceName, in.ID));
  // Against the stored record, not the cache's copy: a hash that went away (a restart without
  // persistence, an eviction) is written whole again.
  Status changed = services_->Change(in.ServiceName, in.ID, [&in](announcement::Announcement& a) {
    a.ID = in.ID;
    a.ServiceName = in.ServiceName;
    a.ServiceVersion = in.ServiceVersion;
    a.Description = in.Description;
    a.URL = in.Url;
    a.Public = in.Public;
    a.NetAddress = in.NetAddress;
    a.PublicKey = in.PublicKey;
    a.Certificate = in.Certificate;
    a.APIAddress = in.ApiAddress;
    a.MQTTAddress = in.MqttAddress;
    a.AMQPAddress = in.AmqpAddress;
  });
  // Only a successful write prompts the monitor.
  if (changed.ok() && monitor_) monitor_->Soon();
  return changed;
}

Result<api::discovery::Announcement> Discovery::Get(std::string_view service, std::string_view id) {
  CRV_RETURN_IF_ERROR(CheckKey(service, id));
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, services_->Get(service, id));
  return a->ToProto();
}

std::vector<api::discovery::Announcement> Discovery::Answer(
    const std::vector<AnnouncementPtr>& listed, std::uint64_t limit, std::uint64_t offset) const {
  // Without the cache the store has already applied limit and offset, so the whole list is the
  // page. Cutting again would skip twice: offset 20 on a returned page of 10 would leave nothing.
  std::size_t from = 0, to = listed.size();
  if (cache_) {
    // An offset past the end becomes the list's size, giving an empty page and keeping the
    // subtraction below from wrapping.
    from = std::min<std::uint64_t>(offset, listed.size());
    // Saturating: a limit from outside may be anything up to 2^64-1.
    to = limit == 0 || limit > listed.size() - from ? listed.size() : from + limit;
  }
  std::vector<AnnouncementPtr> list(listed.begin() + from, listed.begin() + to);
  // Filtering follows the cut, so offsets count unreachable announcements too and page boundaries
  // do not shift as reachability changes.
  if (monitor_) list = monitor_->FilterAvailable(std::move(list));
  std::vector<api::discovery::Announcement> out;
  out.reserve(list.size());
  for (const AnnouncementPtr& a : list) out.push_back(a->ToProto());
  return out;
}

Result<std::vector<api::discovery::Announcement>> Discovery::GetAll(std::string_view service,
                                                                    std::uint64_t limit,
                                                                    std::uint64_t offset) {
  CRV_RETURN_IF_ERROR(CheckID(service, "ServiceName"));
  storage::ListOptions options;
  options.limit = limit;
  options.offset = offset;
  CRV_ASSIGN_OR_RETURN(std::vector<AnnouncementPtr> list,
                       services_->ListService(service, &options));
  return Answer(list, limit, offset);
}

std::optional<api::discovery::Announcement> Discovery::TryGet(std::string_view service,
                                                              std::string_view id) {
  if (!cache_) return std::nullopt;
  std::optional<AnnouncementPtr> a = cache_->Cached(service, id);
  // An empty answer means only that memory cannot tell, not that the announcement is missing; Get
  // settles that.
  if (!a) return std::nullopt;
  return (*a)->ToProto();
}

std::optional<std::vector<api::discovery::Announcement>> Discovery::TryGetAll(
    std::string_view service, std::uint64_t limit, std::uint64_t offset) {
  if (!cache_) return std::nullopt;
  // Holding the shared pointer keeps this list alive while Answer reads it, even if the cache
  // replaces its own.
  std::shared_ptr<const std::vector<AnnouncementPtr>> list = cache_->CachedList(service);
  if (!list) return std::nullopt;
  return Answer(*list, limit, offset);
}

Status Discovery::AddMetadata(std::string_view service, std::string_view id,
                              const api::discovery::Metadata& m) {
  CRV_RETURN_IF_ERROR(CheckKey(service, id));
  CRV_ASSIGN_OR_RETURN(announcement::Metadata md, ParseKeyedMetadata(m));
  // The span views the local value, which lives until this blocking call returns.
  return services_->AddMetadata(service, id, std::span(&md, 1));
}

Status Discovery::DeleteMetadata(std::string_view service, std::string_view id,
                                 const api::discovery::Metadata& m) {
  CRV_RETURN_IF_ERROR(CheckKey(service, id));
  CRV_ASSIGN_OR_RETURN(announcement::Metadata md, ParseKeyedMetadata(m));
  return services_->RemoveMetadata(service, id, std::span(&md, 1));
}

Result<api::discovery::Announcement> Discovery::GetByAppID(std::string_view app_id) {
  CRV_RETURN_IF_ERROR(CheckID(app_id, "AppID"));
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, services_->GetForAppID(app_id));
  return a->ToProto();
}

Result<api::discovery::Announcement> Discovery::GetByGatewayID(std::string_view gateway_id) {
  CRV_RETURN_IF_ERROR(CheckID(gateway_id, "GatewayID"));
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, services_->GetForGatewayID(gateway_id));
  return a->ToProto();
}

Result<api::discovery::Announcement> Discovery::GetByAppEUI(const types::AppEUI& app_eui) {
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, services_->GetForAppEUI(app_eui));
  return a->ToProto();
}

}  // namespace crv::core::discovery
