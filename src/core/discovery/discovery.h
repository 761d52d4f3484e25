#pragma once

// The registry of announced routers, brokers and handlers: their announcements and metadata in
// the announcement store, listed only while the connectivity monitor can reach them. The rights
// checks live in the gRPC adapter (server.h); these operations trust their caller. Every
// operation may block on the store: callers run them on the worker pool. Only the Try reads never
// block: they answer from the cache's memory or not at all.
//
//   auto d = Discovery::NewRedisDiscovery(client);
//   d->WithCache(announcement::DefaultCacheOptions());
//   d->WithMasterAuthServers({"account-server"});
//   d->MonitorServiceConnectivity(c->Timers(), c->Workers(), c->Logger());
//   CRV_RETURN_IF_ERROR(d->Init(*c));
//   c->ServerOptions(builder, listen);
//   d->RegisterRPC(builder);
//   CRV_ASSIGN_OR_RETURN(auto server, builder.BuildAndStart());
//   c->RegisterRPC(*server);
//   ...
//   server->Shutdown(deadline);
//   d->Shutdown();

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/discovery/discovery.crv.h"
#include "core/component/component.h"
#include "core/discovery/announcement/cache.h"
#include "core/discovery/announcement/store.h"
#include "core/discovery/monitor.h"
#include "core/storage/redis/client.h"
#include "core/types/identifiers.h"
#include "grpc/server/server_builder.h"
#include "log/log.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace crv::core::discovery {

class Server;

class Discovery {
 public:
  explicit Discovery(std::shared_ptr<announcement::Store> store,
                     utils::clock::Clock& clock = utils::clock::SystemClock());
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  // Announcements under the Redis prefix "discovery".
  static std::unique_ptr<Discovery> NewRedisDiscovery(
      std::shared_ptr<storage::redis::Client> client,
      utils::clock::Clock& clock = utils::clock::SystemClock());

  // Set-up, before the server starts.
  void WithCache(const announcement::CacheOptions& options);
  void WithMasterAuthServers(const std::vector<std::string>& ids);
  bool IsMasterAuthServer(std::string_view id) const;
  // Starts the connectivity monitor: a pass now and every minute on the pool. Its connection
  // changes go to the logger, which must be the attached component's (null: none).
  void MonitorServiceConnectivity(utils::timer::Service& timers, utils::workers::Pool& pool,
                                  log::InterfacePtr logger = nullptr);
  // The monitor without its timer, for callers that run the passes themselves.
  Monitor& StartMonitor(log::InterfacePtr logger = nullptr);
  // One pass of the monitor; fails when it has not been started.
  Status UpdateStatus();

  // Attaches the component, which must outlive the server: its worker pool runs the calls and
  // its account-server keys check their tokens. Fetches those keys once, then reports healthy.
  // Discovery does not announce itself.
  Status Init(component::Component& component);
  // The service "discovery.Discovery"; after Init.
  void RegisterRPC(rpc::server::ServerBuilder& builder);
  // After the gRPC server stopped, before the component goes: waits for the calls under way on
  // the component's pool and stops the monitor, whose passes run on its timers and pool.
  void Shutdown();

  // Stores the twelve announced fields (never the metadata); unchanged fields are not written.
  Status Announce(const api::discovery::Announcement& a);
  Result<api::discovery::Announcement> Get(std::string_view service, std::string_view id);
  // The page of the service's announcements, then those the monitor can reach: a page may hold
  // fewer than the limit.
  Result<std::vector<api::discovery::Announcement>> GetAll(std::string_view service,
                                                           std::uint64_t limit,
                                                           std::uint64_t offset);
  // Get and GetAll from the cache's memory alone, without waiting: none when the cache is off or
  // does not hold the answer.
  std::optional<api::discovery::Announcement> TryGet(std::string_view service, std::string_view id);
  std::optional<std::vector<api::discovery::Announcement>> TryGetAll(std::string_view service,
                                                                     std::uint64_t limit,
                                                                     std::uint64_t offset);
  // A request that holds no usable metadata is an invalid argument and never reaches the store.
  Status AddMetadata(std::string_view service, std::string_view id,
                     const api::discovery::Metadata& m);
  Status DeleteMetadata(std::string_view service, std::string_view id,
                        const api::discovery::Metadata& m);
  Result<api::discovery::Announcement> GetByAppID(std::string_view app_id);
  Result<api::discovery::Announcement> GetByGatewayID(std::string_view gateway_id);
  Result<api::discovery::Announcement> GetByAppEUI(const types::AppEUI& app_eui);

 private:
  // The page of a listed service (cut here when the cache listed it whole), then the available
  // ones, as the API gives them.
  std::vector<api::discovery::Announcement> Answer(
      const std::vector<announcement::AnnouncementPtr>& list, std::uint64_t limit,
      std::uint64_t offset) const;

  std::shared_ptr<announcement::Store> backing_;
  std::shared_ptr<announcement::Store> services_;
  // Set when services_ is the cache; it lists a service whole, and the page is cut here then.
  std::shared_ptr<announcement::CachedAnnouncementStore> cache_;
  utils::clock::Clock& clock_;
  std::set<std::string, std::less<>> master_auth_servers_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<Server> server_;
};

}  // namespace crv::core::discovery
