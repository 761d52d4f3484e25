#pragma once

// The router's state of one gateway: whether and with which token it last proved who it is, its
// last status, its air-time utilization and its downlink schedule. Every uplink, status and
// downlink of the gateway passes through its record, from many threads at once.
//
//   auto gw = Gateway::New(log, "eui-0102030405060708", timers);
//   CRV_RETURN_IF_ERROR(gw->HandleUplink(uplink, /*trusted=*/true));
//
// Trust belongs to the call: a message is marked trusted only when the call that brought it
// carried a valid token of this gateway.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/gateway/gateway.crv.h"
#include "api/monitor/monitorclient/monitorclient.h"
#include "api/router/router.crv.h"
#include "core/router/gateway/schedule.h"
#include "core/router/gateway/status_store.h"
#include "core/router/gateway/utilization.h"
#include "log/log.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"

namespace crv::core::router::gateway {

class Gateway {
 public:
  using MonitorStream = std::shared_ptr<api::monitor::monitorclient::Stream>;

  // The logger gets "GatewayID"; the schedule's hand-overs run on the timers.
  static std::shared_ptr<Gateway> New(const log::InterfacePtr& log, std::string id,
                                      utils::timer::Service& timers);

  const std::string& id() const { return id_; }
  // The router's logger with "GatewayID".
  const log::InterfacePtr& ctx() const { return ctx_; }
  StatusStore& status() { return status_; }
  gateway::Utilization& utilization() { return utilization_; }
  // Its hand-overs count into utilization().
  gateway::Schedule& schedule() { return *schedule_; }

  // After a call with a valid token of this gateway: marks it authenticated and keeps the token;
  // a new token resets the monitor streams so that they reopen with it.
  void SetAuth(std::string token, bool authenticated);
  std::string Token() const;
  bool Authenticated() const;
  // Unix time of the last uplink, join request or status; the zero time before.
  utils::clock::WallTime LastSeen() const;
  void UpdateLastSeen();

  MonitorStream Monitor() const;
  void SetMonitor(MonitorStream m);

  // Stores the status with the call's trust and the gateway's ID.
  Status HandleStatus(std::shared_ptr<api::gateway::Status> status, bool trusted);
  // Counts its air time, syncs the schedule, and completes its metadata: location and frequency
  // plan from the last status, the record's ID and the call's trust.
  Status HandleUplink(api::router::UplinkMessage& up, bool trusted);
  Status HandleDownlink(std::string_view id, api::router::DownlinkMessage down);

 private:
  Gateway(const log::InterfacePtr& log, std::string id, utils::timer::Service& timers);

  const std::string id_;
  const log::InterfacePtr ctx_;
  StatusStore status_;
  gateway::Utilization utilization_;
  const std::shared_ptr<gateway::Schedule> schedule_;
  utils::clock::Clock& clock_;
  mutable std::shared_mutex mu_;  // guards what follows
  std::string token_;
  bool authenticated_ = false;
  utils::clock::WallTime last_seen_{};
  MonitorStream monitor_;
};

}  // namespace crv::core::router::gateway
