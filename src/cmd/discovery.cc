/*
 * Supplies the discovery command's row and runs its server. Start connects to Redis, builds the
 * discovery service on that client, serves it over gRPC and, if enabled, puts a JSON gateway in
 * front. It then waits for the stop and takes the parts down from the outside in: servers first,
 * then the service, then the component.
 */
#include <chrono>
#include <memory>

#include "api/discovery/discovery.crv.grpc.h"
#include "api/discovery/routes/routes.h"
#include "cmd/command.h"
#include "cmd/start.h"
#include "core/discovery/announcement/cache.h"
#include "core/discovery/discovery.h"
#include "core/proxy/proxy.h"

namespace crv::cmd {

namespace {

std::string HTTPAddress(const config::Reader& s) {
  return s.GetString("discovery.http-address") + ":" +
         std::to_string(s.GetInt("discovery.http-port"));
}

void PreRun(Run& run) {
  const config::Reader& s = run.settings;
  run.ctx->Info("Initializing Discovery",
                {{"Server", ListenAddress(s, "discovery")},
                 {"HTTP Proxy", HTTPAddress(s)},
                 {"Database", s.GetString("discovery.redis-address") + "/" +
                                  std::to_string(s.GetInt("discovery.redis-db"))}});
}

void Start(Run& run) {
  const config::Reader& s = run.settings;
  run.ctx->Info("Starting");
  auto client = ConnectComponentRedis(run);
  auto component = NewRedisComponent(run);

  auto discovery = core::discovery::Discovery::NewRedisDiscovery(client);
  if (s.GetBool("discovery.cache")) {
    discovery->WithCache(core::discovery::announcement::DefaultCacheOptions());
  }
  // Monitoring is handed the component's timers, workers and logger, so discovery must be shut
  // down and released before the component, as the end of this function does.
  discovery->MonitorServiceConnectivity(component->Timers(), component->Workers(),
                                        component->Logger());
  discovery->WithMasterAuthServers(s.GetStringSlice("discovery.master-auth-servers"));
  if (auto st = discovery->Init(*component); !st.ok()) {
    run.ctx->WithError(st.error())->Fatal("Could not initialize discovery");
  }
  auto grpc = StartServer(run, *component, [&](rpc::server::ServerBuilder& b) -> Status {
    discovery->RegisterRPC(b);
    return {};
  });
  // Declared outside the condition because Stop is called below whether or not the gateway was
  // started.
  JsonGateway gateway;
  if (JsonGateway::Enabled(s, "discovery")) {
    gateway.Start<api::discovery::DiscoveryClient>(
        run, *component, api::discovery::routes::RegisterDiscoveryHandlerClient,
        [&](rpc::gateway::Handler h) {
          // Pagination is the outer wrapper, so a request reaches it before the logger.
          return core::proxy::WithPagination(core::proxy::WithLogger(std::move(h), run.ctx));
        });
  }

  WaitForStop(run);
  // The time given is the present moment, so running calls get no grace period.
  grpc->Shutdown(std::chrono::system_clock::now());
  gateway.Stop();
  discovery->Shutdown();
  discovery.reset();
  component.reset();
}

}  // namespace

ComponentCommand DiscoveryCommand() {
  return {.name = "discovery",
          .short_text = "Corvane discovery",
          .pre_run = PreRun,
          .run = Start,
          .add_commands = AddDiscoveryAuthorize};
}

}  // namespace crv::cmd
