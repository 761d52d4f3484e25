/*
 * Takes a component from its settings to a running server and back to the stop signal. Addresses
 * are put together from keys prefixed with the component's name; the Component is built with the
 * address it announces, and the gRPC server with the one it listens on. The JSON gateway then
 * dials that announcement as a client. Failures at start-up end in a Fatal entry, and the code
 * after it counts on Fatal not returning.
 */
#include "cmd/start.h"

#include "api/pool/announcement.h"
#include "cmd/redis.h"
#include "cmd/signals.h"
#include "utils/clock/clock.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace crv::cmd {

namespace {

// "router" and "server-port" give "router.server-port", the form of the keys in the settings
// table.
std::string Key(std::string_view component, std::string_view name) {
  return std::string(component) + "." + std::string(name);
}

}  // namespace

std::string ListenAddress(const config::Reader& s, std::string_view component) {
  return s.GetString(Key(component, "server-address")) + ":" +
         std::to_string(s.GetInt(Key(component, "server-port")));
}

std::string AnnounceAddress(const config::Reader& s, std::string_view component) {
  const std::string host =
      component == "discovery" ? "localhost" : s.GetString(Key(component, "server-address-announce"));
  return host + ":" + std::to_string(s.GetInt(Key(component, "server-port")));
}

// Blocks through ConnectRedis's retries, so a caller gets a client that has answered a PING.
std::shared_ptr<core::storage::redis::Client> ConnectComponentRedis(Run& run) {
  auto client = NewRedisClient(run.settings, run.component);
  // Its own timers: the Component's do not exist yet.
  utils::timer::Service timers(utils::clock::SystemClock());
  if (auto st = ConnectRedis(*client, timers, *run.ctx); !st.ok()) {
    run.ctx->WithError(st.error())->Fatal("Could not initialize database connection");
  }
  return client;
}

namespace {

std::unique_ptr<core::component::Component> MakeComponent(Run& run,
                                                          core::component::Options options) {
  auto c = core::component::Component::New(run.settings, log::Default(), run.component,
                                            AnnounceAddress(run.settings, run.component), options);
  if (!c.ok()) run.ctx->WithError(c.error())->Fatal("Could not initialize component");
  return std::move(*c);
}

}  // namespace

std::unique_ptr<core::component::Component> NewComponent(Run& run) {
  return MakeComponent(run, {});
}

std::unique_ptr<core::component::Component> NewRedisComponent(Run& run) {
  core::component::Options o;
  // One worker per pooled connection: on four processors that is 40 of each, so a worker waiting
  // on Redis does not keep another from a connection.
  o.worker_threads = RedisPoolSize();
  // As many admitted as a pool of the default size would take: more threads, not a longer queue.
  o.worker_queue = utils::workers::kPendingPerThread * utils::workers::DefaultThreads();
  return MakeComponent(run, o);
}

std::unique_ptr<rpc::server::Server> StartServer(
    Run& run, core::component::Component& c,
    const std::function<Status(rpc::server::ServerBuilder&)>& register_services) {
  // The order matters: the component's options and the services go into the builder before
  // BuildAndStart, while RegisterRPC needs the server that comes out of it.
  rpc::server::ServerBuilder b;
  c.ServerOptions(b, ListenAddress(run.settings, run.component));
  if (auto st = register_services(b); !st.ok()) {
    run.ctx->WithError(st.error())->Fatal("Could not start gRPC server");
  }
  auto server = b.BuildAndStart();
  if (!server.ok()) run.ctx->WithError(server.error())->Fatal("Could not start gRPC server");
  c.RegisterRPC(**server);
  return std::move(*server);
}

rpc::gateway::HttpServerOptions GatewayOptions(Run& run) {
  rpc::gateway::HttpServerOptions o;
  // On the serving thread: the main thread waits for a signal that may never come.
  o.on_failure = [ctx = run.ctx](const Error& e) {
    ctx->WithError(e)->Fatal("Error in gRPC proxy");
  };
  return o;
}

bool JsonGateway::Enabled(const config::Reader& s, std::string_view component) {
  return !s.GetString(Key(component, "http-address")).empty() &&
         s.GetInt(Key(component, "http-port")) != 0;
}

void JsonGateway::Dial(Run& run, core::component::Component& c) {
  auto dialled = api::pool::DialAnnouncement(c.Identity());
  if (!dialled.ok()) {
    run.ctx->WithError(dialled.error())->Fatal("Could not start client for gRPC proxy");
  }
  // Kept in the member because Start builds the Client on *conn_, and the routes use it for as
  // long as the gateway serves.
  conn_ = std::make_unique<rpc::server::Connection>(std::move(*dialled));
}

void JsonGateway::Serve(Run& run, rpc::gateway::Handler handler) {
  http_ = std::make_unique<rpc::gateway::HttpServer>(std::move(handler), GatewayOptions(run));
  const config::Reader& s = run.settings;
  auto port = http_->Listen(s.GetString(Key(run.component, "http-address")),
                            static_cast<int>(s.GetInt(Key(run.component, "http-port"))));
  if (!port.ok()) run.ctx->WithError(port.error())->Fatal("Error in gRPC proxy");
}

void JsonGateway::Stop() {
  if (http_) http_->Stop();
}

void WaitForStop(Run& run) {
  // Installed only here, after start-up: a signal during a long wait for Redis still ends the
  // process by its default action.
  StopSignal::Install();
  const int sig = StopSignal::Wait();
  run.ctx->Info("signal received", {{"signal", SignalName(sig)}});
}

}  // namespace crv::cmd
