// The uplink road and the join fan-out of the router.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "api/logfields/logfields.h"
#include "api/router/payload.h"
#include "api/trace/trace.h"
#include "core/band/frequency_plan.h"
#include "core/component/counted.h"
#include "core/router/downlink_options.h"
#include "core/router/router.h"
#include "utils/errors/errors.h"

namespace crv::core::router {

namespace errors = utils::errors;
namespace lw = api::protocol::lorawan;

namespace {

// The gateway's logger with the fields of the uplink as it stands, made at the first entry that is
// logged: at the usual levels most uplinks log nothing, and the fields cost more than most of
// the road's steps.
class UplinkLog {
 public:
  // Keeps references to both arguments, so they must outlive this object.
  UplinkLog(const log::InterfacePtr& base, const api::router::UplinkMessage& up)
      : base_(base), up_(up) {}
  // Null when the level is off.
  log::Interface* At(log::Level l) {
    if (!base_->Enabled(l)) return nullptr;
    // The fields are fixed at the first entry that is logged; later changes to the uplink do not
    // show in later entries.
    if (!made_) made_ = base_->WithFields(api::logfields::ForMessage(up_));
    return made_.get();
  }

 private:
  const log::InterfacePtr& base_;
  const api::router::UplinkMessage& up_;
  log::InterfacePtr made_;
};

}  // namespace

Status Router::HandleUplink(const Caller& caller, api::router::UplinkMessage up) {
  return HandleUplink(caller, std::move(up), std::nullopt);
}

std::optional<Status> Router::TryHandleUplink(const Caller& caller,
                                              api::router::UplinkMessage& up) {
  const lw::Message* frame = up.Message ? up.Message->GetLoRaWAN() : nullptr;
  if (frame == nullptr) return std::nullopt;
  const lw::MType type = frame->GetMType();
  // Joins are left to the worker path, because HandleActivation blocks until brokers answer.
  if (type != lw::MType::UNCONFIRMED_UP && type != lw::MType::CONFIRMED_UP) return std::nullopt;
  const auto* mac = frame->GetMACPayload();
  if (mac == nullptr || component_ == nullptr || component_->Discovery() == nullptr) {
    return std::nullopt;
  }
  // Takes an answer that is at hand without waiting. Up to here the uplink is only read, so the
  // caller can still use it after a nullopt; an answer that holds an error counts as an answer and
  // fails in HandleUplink.
  BrokerLookup brokers = component_->Discovery()->TryGetAllBrokersForDevAddr(mac->FHDR.DevAddr);
  if (!brokers) return std::nullopt;
  return HandleUplink(caller, std::move(up), std::move(brokers));
}

Status Router::HandleUplink(const Caller& caller, api::router::UplinkMessage up,
                            BrokerLookup looked_up) {
  utils::clock::Clock& clock = Clock();
  const auto start = clock.Now();
  const GatewayPtr& gw = caller.gateway;
  UplinkLog log(gw->ctx(), up);
  // Fetched once, because it decides below whether the uplink is copied or moved from. With a
  // second lookup, a monitor that appeared in between would be sent an emptied message.
  const gateway::Gateway::MonitorStream monitor = gw->Monitor();
  if (meters_) meters_->uplink.Mark();
  up.Trace = api::trace::WithEvent(std::move(up.Trace), "receive", "gateway", gw->id());

  // Run as a lambda so that early returns still reach the loss accounting and the monitor below.
  Status result = [&]() -> Status {
    if (!up.Message) CRV_RETURN_IF_ERROR(api::router::UnmarshalPayload(up));
    const lw::Message* frame = up.Message ? up.Message->GetLoRaWAN() : nullptr;
    if (frame == nullptr) return errors::NewErrInvalidArgument("Uplink", "no LoRaWAN frame");
    switch (frame->GetMType()) {
      case lw::MType::JOIN_REQUEST: {
        const auto* jr = frame->GetJoinRequestPayload();
        if (jr == nullptr) {
          return errors::NewErrInvalidArgument("Join Request",
                                               "does not contain a JoinRequest payload");
        }
        api::router::DeviceActivationRequest req;
        req.Payload = up.Payload;
        req.DevEUI = jr->DevEUI;
        req.AppEUI = jr->AppEUI;
        req.ProtocolMetadata = up.ProtocolMetadata;
        req.GatewayMetadata = up.GatewayMetadata;
        req.Trace =
            api::trace::WithEvent(std::move(up.Trace), "handle uplink as activation");
        if (auto* l = log.At(log::Level::kDebug)) l->Debug("Handle Uplink as Activation");
        (void)HandleActivation(caller, std::move(req));
        // The outcome of the join is not passed on: HandleActivation logs its own failures, so the
        // uplink itself counts as handled.
        return {};
      }
      case lw::MType::UNCONFIRMED_UP:
      case lw::MType::CONFIRMED_UP:
        break;
      default:
        // Logged, but returned as OK, so it is not registered as lost.
        if (auto* l = log.At(log::Level::kWarn)) l->Warn("Accidentally received non-uplink message");
        return {};
    }
    // Points into up.Message, which must stay in place until the broker lookup below has read the
    // address.
    const auto* mac = frame->GetMACPayload();
    if (mac == nullptr) return errors::NewErrInvalidArgument("Uplink", "does not contain a MAC payload");
    CRV_RETURN_IF_ERROR(gw->HandleUplink(up, caller.trusted));
    std::vector<api::broker::DownlinkOption> options;
    // Without a subscriber the options stay empty and the uplink is still forwarded; a join fails
    // in the same case, as it needs a downlink for its answer.
    if (gw->schedule().IsActive()) {
      options = BuildDownlinkOptions(up, false, *gw, id(), plans_);
      up.Trace = api::trace::WithEvent(std::move(up.Trace), "build downlink", "options",
                                       options.size());
    }
    if (component_ == nullptr || component_->Discovery() == nullptr) {
      return errors::NewErrInternal("No discovery client");
    }
    // Set already when TryHandleUplink found the brokers; otherwise this lookup may wait, which is
    // why such uplinks run on a worker.
    if (!looked_up) looked_up = component_->Discovery()->GetAllBrokersForDevAddr(mac->FHDR.DevAddr);
    CRV_ASSIGN_OR_RETURN(auto brokers, std::move(*looked_up));
    if (brokers.empty()) {
      if (auto* l = log.At(log::Level::kDebug)) l->Debug("No brokers to forward message to");
      // No broker for the address is a normal result: the trace records the drop, but the status
      // is OK and no loss is registered.
      up.Trace = api::trace::WithEvent(std::move(up.Trace), "drop", "reason", "no brokers");
      return {};
    }
    up.Trace = api::trace::WithEvent(std::move(up.Trace), "forward", "brokers", brokers.size());
    api::broker::UplinkMessage out;
    out.DownlinkOptions = std::move(options);
    if (monitor) {
      out.Payload = up.Payload;
      out.ProtocolMetadata = up.ProtocolMetadata;
      out.GatewayMetadata = up.GatewayMetadata;
      out.Trace = up.Trace;
    } else {
      // Nothing reads the uplink after this but the last entry's fields.
      (void)log.At(log::Level::kInfo);
      // The At call above has to come before these moves: it builds the logger from the full
      // uplink, and the "Handled uplink" entry then reuses it.
      out.Payload = std::move(up.Payload);
      out.ProtocolMetadata = std::move(up.ProtocolMetadata);
      out.GatewayMetadata = std::move(up.GatewayMetadata);
      out.Trace = std::move(up.Trace);
    }
    // One immutable message is shared by the links instead of a copy for each broker.
    auto shared = std::make_shared<const api::broker::UplinkMessage>(std::move(out));
    for (const auto& a : brokers) {
      // A broker without a usable link is skipped, and the others still get the uplink.
      if (auto link = GetBroker(*a); link.ok()) (*link)->Uplink(shared);
    }
    if (auto* l = log.At(log::Level::kInfo)) {
      l->Info("Handled uplink", {{"Duration", clock.Now() - start}});
    }
    return {};
  }();

  // The error returns come before the uplink's parts are moved out, so the trace, the loss record
  // and the log entry still see the full message.
  if (!result.ok()) {
    up.Trace = api::trace::WithEvent(std::move(up.Trace), "drop", "reason", result.error());
    component::RegisterLost(up, result.error());
    const log::Level level = component::LossLevel(result.error());
    if (auto* l = log.At(level)) {
      l->WithError(result.error())->Log(level, log::Message("Could not handle uplink"), {});
    }
  }
  if (monitor) monitor->Send(std::make_shared<const api::router::UplinkMessage>(std::move(up)));
  return result;
}

Result<api::router::DeviceActivationResponse> Router::HandleActivation(
    const Caller& caller, api::router::DeviceActivationRequest req) {
  utils::clock::Clock& clock = Clock();
  const auto start = clock.Now();
  const GatewayPtr& gw = caller.gateway;
  log::InterfacePtr log = gw->ctx()->WithFields(api::logfields::ForMessage(req));
  if (meters_) meters_->activations.Mark();
  req.Trace = api::trace::WithEvent(std::move(req.Trace), "receive", "gateway", gw->id());
  gw->UpdateLastSeen();

  // Set when a monitor has been sent the request, so that it is not sent a second time on failure.
  // It also lowers the failure's log entry from warning to debug.
  bool forwarded = false;
  Status result = [&]() -> Status {
    // The join takes the form of an uplink here, so the gateway's uplink step and
    // BuildDownlinkOptions can work on it. The fields are copied because req is needed again
    // below.
    api::router::UplinkMessage up;
    up.Payload = req.Payload;
    up.ProtocolMetadata = req.ProtocolMetadata;
    up.GatewayMetadata = req.GatewayMetadata;
    CRV_RETURN_IF_ERROR(gw->HandleUplink(up, caller.trusted));
    if (!gw->schedule().IsActive()) {
      return errors::NewErrInternal("Gateway " + gw->id() + " not available for downlink");
    }
    auto options = BuildDownlinkOptions(up, true, *gw, id(), plans_);
    req.Trace = api::trace::WithEvent(std::move(req.Trace), "build downlink", "options",
                                      options.size());
    if (component_ == nullptr || component_->Discovery() == nullptr) {
      return errors::NewErrInternal("No discovery client");
    }
    // Asks for the whole list of brokers: a joining device has no DevAddr yet by which to choose
    // among them.
    CRV_ASSIGN_OR_RETURN(auto brokers, component_->Discovery()->GetAll("broker"));

    const std::string name = PlanName(*gw->status().Get(), up.GatewayMetadata.Frequency);
    CRV_ASSIGN_OR_RETURN(band::FrequencyPlan plan, band::Get(name, plans_));
    api::broker::DeviceActivationRequest breq;
    breq.Payload = req.Payload;
    breq.DevEUI = req.DevEUI;
    breq.AppEUI = req.AppEUI;
    breq.ProtocolMetadata = req.ProtocolMetadata;
    // Taken from up and not from req, so the brokers get the metadata as the gateway's uplink step
    // left it.
    breq.GatewayMetadata = up.GatewayMetadata;
    auto& am = breq.ActivationMetadata.emplace().MutableLoRaWAN();
    am.AppEUI = req.AppEUI;
    am.DevEUI = req.DevEUI;
    // A plan name that is missing from the enum's table gives 0.
    am.FrequencyPlan =
        static_cast<lw::FrequencyPlan>(lw::FrequencyPlan_value.find(name).value_or(0));
    am.Rx1DROffset = 0;
    am.Rx2DR = static_cast<std::uint32_t>(plan.RX2DataRate);
    // Whole seconds, cut and not rounded: a delay of 1 s gives 1, and 1500 ms would give 1 as
    // well.
    am.RxDelay = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(plan.ReceiveDelay1).count());
    if (plan.CFList) {
      auto& cf = am.CFList.emplace();
      for (std::uint32_t f : plan.CFList->Frequencies) cf.Freq.push_back(f);
    }
    breq.DownlinkOptions = std::move(options);
    breq.Trace = api::trace::WithEvent(req.Trace.get(), "forward", "brokers", brokers.size());
    // Sent before FanOut, which may block until the activation deadline.
    if (auto m = gw->Monitor()) {
      forwarded = true;
      m->Send(std::make_shared<const api::router::DeviceActivationRequest>(req));
    }
    return FanOut(breq, brokers, log);
  }();

  if (!result.ok()) {
    req.Trace = api::trace::WithEvent(std::move(req.Trace), "drop", "reason", result.error());
    if (forwarded) {
      log->WithError(result.error())->Debug("Did not handle activation");
    } else {
      log->WithError(result.error())->Warn("Could not handle activation");
      if (auto m = gw->Monitor()) {
        m->Send(std::make_shared<const api::router::DeviceActivationRequest>(std::move(req)));
      }
    }
    return result.error();
  }
  log->Info("Handled activation", {{"Duration", clock.Now() - start}});
  // Empty on purpose: the join answer reaches the gateway as a downlink scheduled in FanOut, not
  // in this reply.
  return api::router::DeviceActivationResponse{};
}

Status Router::FanOut(const api::broker::DeviceActivationRequest& req,
                      const api::discovery::discoveryclient::AnnouncementList& brokers,
                      const log::InterfacePtr& log) {
  // The answers, one at a time as they arrive; the first that can be scheduled wins.
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<api::broker::DeviceActivationResponse> ready;
    std::size_t pending = 0;
  };
  // Shared with the callbacks, because answers may still arrive after this function has returned
  // with the first success.
  auto answers = std::make_shared<Answers>();
  rpc::server::CallOptions options;
  // One deadline for the calls together, not one after the other; it also bounds the wait below,
  // as a call that runs out of time reports an error and lowers pending.
  options.deadline = std::chrono::system_clock::now() + kActivationDeadline;
  options.cancel = std::make_shared<rpc::server::CallCancel>();
  const rpc::crvctx::Context ctx = component_->GetContext("");
  for (const auto& a : brokers) {
    auto link = GetBroker(*a);
    if (!link.ok()) continue;
    {
      std::lock_guard l(answers->mu);
      // Counted before the call starts, since its callback may run at once and would take the
      // unsigned count below zero. The lock is released before the call because the callback takes
      // it too.
      ++answers->pending;
    }
    (*link)->client.Activate(
        ctx, req,
        [answers](Result<api::broker::DeviceActivationResponse> res) {
          std::lock_guard l(answers->mu);
          --answers->pending;
          if (res.ok()) answers->ready.push_back(std::move(*res));
          answers->cv.notify_all();
        },
        options);
  }
  std::unique_lock l(answers->mu);
  for (;;) {
    // With two calls out, pending is 2. A failed answer makes it 1 and the wait goes on; a good
    // one then makes it 0 with one entry in ready, which is tried. If that cannot be scheduled,
    // ready is empty with pending at 0 and the loop ends. With no usable link it ends at once.
    answers->cv.wait(l, [&] { return !answers->ready.empty() || answers->pending == 0; });
    if (answers->ready.empty()) break;
    api::broker::DeviceActivationResponse res = std::move(answers->ready.front());
    answers->ready.pop_front();
    // Released while the downlink is scheduled, so that other answers can be queued meanwhile; it
    // is taken again before the next wait.
    l.unlock();
    api::broker::DownlinkMessage down;
    down.Payload = std::move(res.Payload);
    down.Message = std::move(res.Message);
    down.DownlinkOption = std::move(res.DownlinkOption);
    down.Trace = std::move(res.Trace);
    if (Status s = HandleDownlink(std::move(down)); s.ok()) {
      // The other brokers' answers would go nowhere.
      options.cancel->Cancel();
      log->Debug("Activation accepted");
      return {};
    } else {
      log->WithError(s.error())->Warn("Could not send downlink for Activation");
    }
    l.lock();
  }
  log->Debug("Activation not accepted at this gateway");
  return errors::New("Activation not accepted at this Gateway");
}

}  // namespace crv::core::router
