#include <chrono>
#include <memory>

#include "api/handler/handler.crv.grpc.h"
#include "api/handler/routes/routes.h"
#include "cmd/command.h"
#include "cmd/start.h"
#include "core/handler/handler.h"
#include "core/proxy/proxy.h"
#include "utils/parse/port.h"

namespace crv::cmd {

namespace handler = core::handler;

namespace {

void PreRun(Run& run) {
  const config::Reader& s = run.settings;
  run.ctx->Info(
      "Initializing Handler",
      {{"Server", ListenAddress(s, "handler")},
       {"Announce", AnnounceAddress(s, "handler")},
       {"Database", s.GetString("handler.redis-address") + "/" +
                        std::to_string(s.GetInt("handler.redis-db"))},
       {"HTTP Proxy", s.GetString("handler.http-address") + ":" +
                          std::to_string(s.GetInt("handler.http-port"))},
       {"MQTT", s.GetString("handler.mqtt-address")},
       {"AMQP", s.GetString("handler.amqp-address")}});
}

// "<announce host>:<port of address>"; the host from "handler.<kind>-address-announce", else
// the handler's own announce host. A port that does not parse is announced as 0.
std::string AnnouncedAt(Run& run, std::string_view kind, const std::string& address) {
  const config::Reader& s = run.settings;
  std::string host = s.GetString("handler." + std::string(kind) + "-address-announce");
  if (host.empty()) host = s.GetString("handler.server-address-announce");
  std::int64_t port = 0;
  if (auto p = utils::parse::Port(address); p.ok()) {
    port = *p;
  } else {
    run.ctx->WithError(p.error())->Error("Could not announce the handler");
  }
  return host + ":" + std::to_string(port);
}

void Configure(Run& run, core::component::Component& c, handler::Handler& h) {
  const config::Reader& s = run.settings;
  if (std::string mqtt = s.GetString("handler.mqtt-address"); !mqtt.empty()) {
    h.WithMQTT(s.GetString("handler.mqtt-username"), s.GetString("handler.mqtt-password"), {mqtt})
        .WithMQTTFields(s.GetBool("handler.mqtt-fields"));
    c.Identity().MqttAddress = AnnouncedAt(run, "mqtt", mqtt);
  } else {
    run.ctx->Warn("MQTT is not enabled in your configuration");
  }
  if (std::string amqp = s.GetString("handler.amqp-address"); !amqp.empty()) {
    h.WithAMQP(s.GetString("handler.amqp-username"), s.GetString("handler.amqp-password"), amqp,
               s.GetString("handler.amqp-exchange"));
    c.Identity().AmqpAddress = AnnouncedAt(run, "amqp", amqp);
  } else {
    run.ctx->Warn("AMQP is not enabled in your configuration");
  }
  if (auto attrs = s.GetStringSlice("handler.extra-device-attributes"); !attrs.empty()) {
    h.WithDeviceAttributes(attrs);
  } else {
    run.ctx->Debug("No extra device attribute set in your configuration");
  }
}

void Start(Run& run) {
  const config::Reader& s = run.settings;
  run.ctx->Info("Starting");
  auto client = ConnectComponentRedis(run);
  auto component = NewRedisComponent(run);

  const bool gateway_on = JsonGateway::Enabled(s, "handler");
  if (gateway_on) {
    component->Identity().ApiAddress = "http://" + s.GetString("handler.server-address-announce") +
                                       ":" + std::to_string(s.GetInt("handler.http-port"));
  }
  auto server = handler::NewRedisHandler(client, s);
  Configure(run, *component, *server);
  if (auto st = server->Init(*component); !st.ok()) {
    run.ctx->WithError(st.error())->Fatal("Could not initialize handler");
  }
  auto grpc = StartServer(run, *component, [&](rpc::server::ServerBuilder& b) -> Status {
    CRV_RETURN_IF_ERROR(server->RegisterRPC(b));
    return server->RegisterManager(b);
  });
  JsonGateway gateway;
  if (gateway_on) {
    gateway.Start<api::handler::ApplicationManagerClient>(
        run, *component, api::handler::routes::RegisterApplicationManagerHandlerClient,
        [&](rpc::gateway::Handler h) {
          return core::proxy::WithLogger(
              core::proxy::WithPagination(core::proxy::WithToken(std::move(h))), run.ctx);
        });
  }

  WaitForStop(run);
  gateway.Stop();
  grpc->Shutdown(std::chrono::system_clock::now());
  server->Shutdown();
  server.reset();
  component.reset();
}

}  // namespace

ComponentCommand HandlerCommand() {
  return {.name = "handler", .short_text = "Corvane handler", .pre_run = PreRun, .run = Start};
}

}  // namespace crv::cmd
