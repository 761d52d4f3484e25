#include "core/discovery/discovery.h"

#include <algorithm>
#include <utility>

#include "core/discovery/announcement/metadata.h"
#include "core/discovery/announcement/redis_store.h"
#include "core/storage/list_options.h"

namespace crv::core::discovery {

using announcement::AnnouncementPtr;

Discovery::Discovery(std::shared_ptr<announcement::Store> store, utils::clock::Clock& clock)
    : backing_(store), services_(std::move(store)), clock_(clock) {}

std::unique_ptr<Discovery> Discovery::NewRedisDiscovery(
    std::shared_ptr<storage::redis::Client> client, utils::clock::Clock& clock) {
  return std::make_unique<Discovery>(
      std::make_shared<announcement::RedisAnnouncementStore>(std::move(client), "discovery", clock),
      clock);
}

void Discovery::WithCache(const announcement::CacheOptions& options) {
  services_ = std::make_shared<announcement::CachedAnnouncementStore>(backing_, options, clock_);
  cut_pages_ = true;
}

void Discovery::WithMasterAuthServers(const std::vector<std::string>& ids) {
  master_auth_servers_.insert(ids.begin(), ids.end());
}

bool Discovery::IsMasterAuthServer(std::string_view id) const {
  return master_auth_servers_.find(id) != master_auth_servers_.end();
}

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

Status Discovery::Announce(const api::discovery::Announcement& in) {
  announcement::Announcement a;
  Result<AnnouncementPtr> stored = services_->Get(in.ServiceName, in.ID);
  if (stored.ok()) {
    a = **stored;  // our own copy: the stored one may be the cache's
  } else if (!stored.error().root().Is(utils::errors::Type::kNotFound)) {
    return stored.error();
  }
  a.StartUpdate();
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
  return services_->Set(std::move(a));
}

Result<api::discovery::Announcement> Discovery::Get(std::string_view service, std::string_view id) {
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, services_->Get(service, id));
  return a->ToProto();
}

Result<std::vector<api::discovery::Announcement>> Discovery::GetAll(std::string_view service,
                                                                    std::uint64_t limit,
                                                                    std::uint64_t offset) {
  storage::ListOptions options;
  options.limit = limit;
  options.offset = offset;
  CRV_ASSIGN_OR_RETURN(std::vector<AnnouncementPtr> list,
                       services_->ListService(service, &options));
  if (cut_pages_) {
    const std::size_t from = std::min<std::uint64_t>(offset, list.size());
    const std::size_t to =
        limit == 0 ? list.size() : std::min<std::uint64_t>(from + limit, list.size());
    if (to < list.size()) list.erase(list.begin() + to, list.end());
    list.erase(list.begin(), list.begin() + from);
  }
  if (monitor_) list = monitor_->FilterAvailable(std::move(list));
  std::vector<api::discovery::Announcement> out;
  out.reserve(list.size());
  for (const AnnouncementPtr& a : list) out.push_back(a->ToProto());
  return out;
}

Status Discovery::AddMetadata(std::string_view service, std::string_view id,
                              const api::discovery::Metadata& m) {
  CRV_ASSIGN_OR_RETURN(announcement::Metadata md, announcement::ParseMetadata(m));
  return services_->AddMetadata(service, id, std::span(&md, 1));
}

Status Discovery::DeleteMetadata(std::string_view service, std::string_view id,
                                 const api::discovery::Metadata& m) {
  CRV_ASSIGN_OR_RETURN(announcement::Metadata md, announcement::ParseMetadata(m));
  return services_->RemoveMetadata(service, id, std::span(&md, 1));
}

Result<api::discovery::Announcement> Discovery::GetByAppID(std::string_view app_id) {
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, services_->GetForAppID(app_id));
  return a->ToProto();
}

Result<api::discovery::Announcement> Discovery::GetByGatewayID(std::string_view gateway_id) {
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, services_->GetForGatewayID(gateway_id));
  return a->ToProto();
}

Result<api::discovery::Announcement> Discovery::GetByAppEUI(const types::AppEUI& app_eui) {
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, services_->GetForAppEUI(app_eui));
  return a->ToProto();
}

}  // namespace crv::core::discovery
