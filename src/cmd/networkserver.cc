#include <chrono>

#include "cmd/command.h"
#include "cmd/start.h"
#include "core/networkserver/device/gauge.h"
#include "core/networkserver/device/recent_sessions.h"
#include "core/networkserver/device/redis_device_store.h"
#include "core/networkserver/networkserver.h"
#include "core/types/dev_addr_prefix.h"
#include "metrics/metrics.h"
#include "utils/clock/clock.h"

namespace crv::cmd {

namespace ns = core::networkserver;

namespace {

void PreRun(Run& run) {
  const config::Reader& s = run.settings;
  run.ctx->Info("Initializing Network Server",
                {{"Server", ListenAddress(s, "networkserver")},
                 {"Database", s.GetString("networkserver.redis-address") + "/" +
                                  std::to_string(s.GetInt("networkserver.redis-db"))},
                 {"NetID", std::to_string(s.GetInt("networkserver.net-id"))}});
}

void UsePrefixes(Run& run, ns::NetworkServer& server) {
  for (const auto& [text, usages] : run.settings.GetStringMap("networkserver.prefixes")) {
    auto prefix = core::types::ParseDevAddrPrefix(text);
    if (!prefix.ok()) {
      run.ctx->WithError(prefix.error())->Warn("Could not use DevAddr Prefix. Skipping.");
      continue;
    }
    if (auto st = server.UsePrefix(*prefix, SplitLists({usages})); !st.ok()) {
      run.ctx->WithError(st.error())->Fatal("Could not initialize networkserver");
    }
    run.ctx->Infof("Using DevAddr prefix {} ({})", prefix->String(), usages);
  }
}

void Start(Run& run) {
  run.ctx->Info("Starting");
  auto client = ConnectComponentRedis(run);
  auto component = NewRedisComponent(run);

  auto store = std::make_shared<ns::device::RedisDeviceStore>(client, "");
  ns::device::DeviceGauge gauge;
  gauge.AddStore(store);
  if (auto st = metrics::DefaultRegistry().Register(gauge.Collector()); !st.ok()) {
    run.ctx->WithError(st.error())->Warn("Could not register the device gauge");
  }
  auto server = std::make_unique<ns::NetworkServer>(
      ns::device::NewRecentSessions(store, utils::clock::SystemClock()), run.settings,
      ns::Options{.gauge = &gauge});
  UsePrefixes(run, *server);
  ServeUntilStopped(run, *component, *server);
  server.reset();
  component.reset();
}

}  // namespace

ComponentCommand NetworkServerCommand() {
  return {.name = "networkserver",
          .short_text = "Corvane networkserver",
          .pre_run = PreRun,
          .run = Start,
          .add_commands = AddNetworkServerAuthorize};
}

}  // namespace crv::cmd
