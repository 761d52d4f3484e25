/*
 * Passes a gateway's traffic through one record. An uplink is counted as air time, moves the
 * schedule's clock offset, and is then completed from the last stored status; a downlink goes to
 * the schedule, which hands it over later or at once. The mutex covers the token, authentication
 * flag, last-seen time and monitor stream, while the status store, utilization and schedule are
 * used without it.
 */
#include "core/router/gateway/gateway.h"

#include <utility>

#include "api/logfields/logfields.h"

namespace crv::core::router::gateway {

namespace lorawan_api = api::protocol::lorawan;

std::shared_ptr<Gateway> Gateway::New(const log::InterfacePtr& log, std::string id,
                                      utils::timer::Service& timers) {
  return std::shared_ptr<Gateway>(new Gateway(log, std::move(id), timers));
}

// Members initialize in declaration order: ctx_ reads id_, and utilization_ comes before
// schedule_, which keeps a pointer to it.
Gateway::Gateway(const log::InterfacePtr& log, std::string id, utils::timer::Service& timers)
    : id_(std::move(id)),
      ctx_((log ? log : log::Default())->WithField("GatewayID", id_)),
      schedule_(Schedule::New(ctx_, timers, &utilization_)),
      clock_(timers.clock()) {}

void Gateway::SetAuth(std::string token, bool authenticated) {
  MonitorStream reset;
  {
    std::unique_lock l(mu_);
    authenticated_ = authenticated;
    if (token != token_) {
      token_ = std::move(token);
      // Only copied here; Reset runs after the lock is released, so a slow reset does not hold up
      // the methods that take mu_.
      reset = monitor_;
    }
  }
  if (reset) reset->Reset();
}

std::string Gateway::Token() const {
  std::shared_lock l(mu_);
  return token_;
}

bool Gateway::Authenticated() const {
  std::shared_lock l(mu_);
  return authenticated_;
}

utils::clock::WallTime Gateway::LastSeen() const {
  std::shared_lock l(mu_);
  return last_seen_;
}

void Gateway::UpdateLastSeen() {
  const auto now = clock_.Wall();
  std::unique_lock l(mu_);
  last_seen_ = now;
}

Gateway::MonitorStream Gateway::Monitor() const {
  std::shared_lock l(mu_);
  return monitor_;
}

void Gateway::SetMonitor(MonitorStream m) {
  std::unique_lock l(mu_);
  monitor_ = std::move(m);
}

Status Gateway::HandleStatus(std::shared_ptr<api::gateway::Status> status, bool trusted) {
  status->GatewayTrusted = trusted;
  status_.Update(std::move(status));
  UpdateLastSeen();
  return {};
}

Status Gateway::HandleUplink(api::router::UplinkMessage& up, bool trusted) {
  // An error leaves here before the sync, the last-seen time and the metadata are touched.
  CRV_RETURN_IF_ERROR(utilization_.AddRx(up));
  schedule_->Sync(up.GatewayMetadata.Timestamp);
  UpdateLastSeen();
  const StatusStore::StatusPtr last = status_.Get();
  if (!up.GatewayMetadata.Location && last->Location) up.GatewayMetadata.Location = last->Location;
  // A plan name that is empty or not in the enum's table leaves the plan the uplink came with.
  if (auto plan = lorawan_api::FrequencyPlan_value.find(last->FrequencyPlan);
      plan && !last->FrequencyPlan.empty() && up.ProtocolMetadata.GetLoRaWAN() != nullptr) {
    up.ProtocolMetadata.MutableLoRaWAN().FrequencyPlan =
        static_cast<lorawan_api::FrequencyPlan>(*plan);
  }
  up.GatewayMetadata.GatewayTrusted = trusted;
  up.GatewayMetadata.GatewayID = id_;
  return {};
}

Status Gateway::HandleDownlink(std::string_view id, api::router::DownlinkMessage down) {
  log::Fields fields = api::logfields::ForMessage(down);
  fields.emplace_back("Identifier", std::string(id));
  Status s = schedule_->ScheduleDownlink(id, std::move(down));
  if (!s.ok()) {
    ctx_->WithFields(fields)->WithError(s.error())->Warn("Could not schedule downlink");
    return s;
  }
  ctx_->WithFields(fields)->Debug("Scheduled downlink");
  return {};
}

}  // namespace crv::core::router::gateway
