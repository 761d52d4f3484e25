#include <chrono>
#include <memory>

#include "api/discovery/discovery.crv.grpc.h"
#include "api/discovery/routes/routes.h"
#include "api/pool/announcement.h"
#include "cmd/command.h"
#include "cmd/start.h"
#include "core/discovery/announcement/cache.h"
#include "core/discovery/discovery.h"
#include "core/proxy/proxy.h"
#include "grpc/gateway/http_server.h"
#include "grpc/gateway/router.h"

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

// The JSON gateway: HTTP routes onto the component's own gRPC port.
struct Gateway {
  std::unique_ptr<rpc::server::Connection> conn;
  std::unique_ptr<api::discovery::DiscoveryClient> client;
  rpc::gateway::Router router;
  std::unique_ptr<rpc::gateway::HttpServer> http;

  void Start(Run& run, core::component::Component& c) {
    auto dialled = api::pool::DialAnnouncement(c.Identity());
    if (!dialled.ok()) {
      run.ctx->WithError(dialled.error())->Fatal("Could not start client for gRPC proxy");
    }
    conn = std::make_unique<rpc::server::Connection>(std::move(*dialled));
    client = std::make_unique<api::discovery::DiscoveryClient>(*conn);
    api::discovery::routes::RegisterDiscoveryHandlerClient(router, *client);
    http = std::make_unique<rpc::gateway::HttpServer>(
        core::proxy::WithPagination(core::proxy::WithLogger(router.AsHandler(), run.ctx)),
        GatewayOptions(run));
    const config::Reader& s = run.settings;
    auto port = http->Listen(s.GetString("discovery.http-address"),
                             static_cast<int>(s.GetInt("discovery.http-port")));
    if (!port.ok()) run.ctx->WithError(port.error())->Fatal("Error in gRPC proxy");
  }
};

void Start(Run& run) {
  const config::Reader& s = run.settings;
  run.ctx->Info("Starting");
  auto client = ConnectComponentRedis(run);
  auto component = NewComponent(run);

  auto discovery = core::discovery::Discovery::NewRedisDiscovery(client);
  if (s.GetBool("discovery.cache")) {
    discovery->WithCache(core::discovery::announcement::DefaultCacheOptions());
  }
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
  Gateway gateway;
  if (!s.GetString("discovery.http-address").empty() && s.GetInt("discovery.http-port") != 0) {
    gateway.Start(run, *component);
  }

  WaitForStop(run);
  grpc->Shutdown(std::chrono::system_clock::now());
  if (gateway.http) gateway.http->Stop();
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
