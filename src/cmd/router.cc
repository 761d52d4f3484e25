#include <memory>

#include "cmd/command.h"
#include "cmd/start.h"
#include "core/router/router.h"

namespace crv::cmd {

namespace {

void PreRun(Run& run) {
  const config::Reader& s = run.settings;
  run.ctx->Info("Initializing Router", {{"Server", ListenAddress(s, "router")},
                                        {"Announce", AnnounceAddress(s, "router")}});
}

void Start(Run& run) {
  run.ctx->Info("Starting");
  auto component = NewComponent(run);
  // Announced as given: a gateway-facing MQTT front may sit on any host and port.
  if (std::string mqtt = run.settings.GetString("router.mqtt-address-announce"); !mqtt.empty()) {
    component->Identity().MqttAddress = std::move(mqtt);
  }
  auto router = std::make_unique<core::router::Router>(run.settings);
  ServeUntilStopped(run, *component, *router);
  // The router's ticks and links post onto the component: the router goes first.
  router.reset();
  component.reset();
}

}  // namespace

ComponentCommand RouterCommand() {
  return {.name = "router", .short_text = "Corvane router", .pre_run = PreRun, .run = Start};
}

}  // namespace crv::cmd
