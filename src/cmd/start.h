#pragma once

// What the run hooks of the component commands share: their addresses, the Component, the gRPC
// server and the wait for the stop signal.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/command.h"
#include "core/component/component.h"
#include "core/storage/redis/client.h"
#include "grpc/gateway/http_server.h"
#include "grpc/gateway/router.h"
#include "grpc/server/connection.h"
#include "grpc/server/server_builder.h"

namespace crv::cmd {

// "<server-address>:<server-port>" of the component.
std::string ListenAddress(const config::Reader& settings, std::string_view component);
// "<server-address-announce>:<server-port>"; discovery, which announces nothing of its own,
// "localhost:<server-port>".
std::string AnnounceAddress(const config::Reader& settings, std::string_view component);

// The component's Redis client once it answers; a fatal entry when it never does.
std::shared_ptr<core::storage::redis::Client> ConnectComponentRedis(Run& run);

// The Component of the run's component; a fatal entry on failure.
std::unique_ptr<core::component::Component> NewComponent(Run& run);
// The same for a component whose work waits on Redis: a worker per connection of the Redis pool,
// so that round trips, not processors, bound how many wait at once.
std::unique_ptr<core::component::Component> NewRedisComponent(Run& run);

// Builds and starts the gRPC server the component configured, after register added the
// component's services; a fatal entry on failure.
std::unique_ptr<rpc::server::Server> StartServer(
    Run& run, core::component::Component& c,
    const std::function<Status(rpc::server::ServerBuilder&)>& register_services);

// The JSON gateway's HTTP server: serving that ends on a failure ends the process.
rpc::gateway::HttpServerOptions GatewayOptions(Run& run);

// The JSON gateway of a component: HTTP routes onto the component's own gRPC port, reached
// through its announcement (so with TLS and its own certificate when TLS is on).
class JsonGateway {
 public:
  // Whether "<component>.http-address" and "<component>.http-port" ask for one.
  static bool Enabled(const config::Reader& settings, std::string_view component);

  // Registers the routes with a Client on the connection, wraps the router and serves on
  // "<component>.http-address:http-port"; a fatal entry when the dial or the listen fails.
  template <class Client>
  void Start(Run& run, core::component::Component& c,
             void (*register_routes)(rpc::gateway::Router&, const Client&),
             const std::function<rpc::gateway::Handler(rpc::gateway::Handler)>& wrap) {
    Dial(run, c);
    auto client = std::make_shared<Client>(*conn_);
    register_routes(router_, *client);
    client_ = client;
    Serve(run, wrap(router_.AsHandler()));
  }
  // Stops the HTTP server and joins its threads; nothing when it never started.
  void Stop();

 private:
  void Dial(Run& run, core::component::Component& c);
  void Serve(Run& run, rpc::gateway::Handler handler);

  std::unique_ptr<rpc::server::Connection> conn_;
  std::shared_ptr<void> client_;
  rpc::gateway::Router router_;
  std::unique_ptr<rpc::gateway::HttpServer> http_;
};

// Installs the stop signal's handler, waits for the first SIGINT or SIGTERM and logs it.
void WaitForStop(Run& run);

// The life of a component with a manager service after its construction: Init, the gRPC server
// with both services, the wait for the stop signal, the server's stop and the component's
// Shutdown; a fatal entry when Init or the server fails.
template <class Server>
void ServeUntilStopped(Run& run, core::component::Component& c, Server& server) {
  if (auto st = server.Init(c); !st.ok()) {
    run.ctx->WithError(st.error())->Fatal("Could not initialize " + run.component);
  }
  auto grpc = StartServer(run, c, [&](rpc::server::ServerBuilder& b) -> Status {
    CRV_RETURN_IF_ERROR(server.RegisterRPC(b));
    return server.RegisterManager(b);
  });
  WaitForStop(run);
  grpc->Shutdown(std::chrono::system_clock::now());
  server.Shutdown();
}

}  // namespace crv::cmd
