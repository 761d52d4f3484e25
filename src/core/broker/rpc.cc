/*
 * Connects the broker's gRPC methods to its roads. The stream methods hand over to streams_, which
 * gets its queues from the constructor's callbacks once Check has accepted the caller. Messages
 * from peers come through intake loops that take one, pass it on and arm themselves again, with a
 * rate limit per router or handler ID on the way. Activate uses no queue and answers through its
 * responder. The callbacks hold a bare pointer to this object, so it must outlive its streams,
 * timers and submitted work.
 */
#include "core/broker/rpc.h"

#include <utility>

#include "api/broker/validation.h"
#include "api/discovery/metadata.h"
#include "core/broker/prometheus.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

namespace errors = utils::errors;
namespace bc = api::broker::brokerclient;
using namespace std::chrono_literals;

namespace {

constexpr auto kRefusalPause = 1s;

// With no clock in the options, the limits use the clock of the timers that later serve their
// waits, so both measure the same time.
utils::clock::Clock& ClockOf(Broker& b, component::Component& c) {
  return b.options().clock != nullptr ? *b.options().clock : c.Timers().clock();
}

}  // namespace

RPC::RPC(Broker& broker, component::Component& component)
    : broker_(broker),
      component_(component),
      router_up_rate_(broker.options().router_uplink_rate, 1s, ClockOf(broker, component)),
      handler_down_rate_(broker.options().handler_downlink_rate, 1s, ClockOf(broker, component)) {
  streams_.SetLogger(component.Logger());
  streams_.router_associate_chan =
      [this](const Metadata* md,
             bc::BrokerStreamServer::Answer<bc::BrokerStreamServer::AssociateQueues> answer) {
        Check(md, "router", [this, answer = std::move(answer)](Result<AnnouncementPtr> caller) {
          if (!caller.ok()) return answer(caller.error());
          const std::string id = (*caller)->ID;
          auto down = broker_.routers().Activate(id);
          Prometheus().connected_routers.Inc();
          auto up = std::make_shared<bc::Queue<broker_api::UplinkMessage>>(1);
          IntakeUplinks(up, id);
          answer(
              bc::BrokerStreamServer::AssociateQueues{up, down, [this, id] {
                                                        if (broker_.routers().Deactivate(id).ok())
                                                          Prometheus().connected_routers.Dec();
                                                      }});
        });
      };
  streams_.handler_subscribe_chan =
      [this](const Metadata* md,
             bc::BrokerStreamServer::Answer<bc::BrokerStreamServer::SubscribeQueue> answer) {
        Check(md, "handler", [this, answer = std::move(answer)](Result<AnnouncementPtr> caller) {
          if (!caller.ok()) return answer(caller.error());
          const std::string id = (*caller)->ID;
          auto q = broker_.handlers().Activate(id);
          Prometheus().connected_handlers.Inc();
          answer(
              bc::BrokerStreamServer::SubscribeQueue{q, [this, id] {
                                                       if (broker_.handlers().Deactivate(id).ok()) {
                                                         Prometheus().connected_handlers.Dec();
                                                       }
                                                     }});
        });
      };
  streams_.handler_publish_chan =
      [this](const Metadata* md,
             bc::BrokerStreamServer::Answer<std::shared_ptr<bc::Queue<broker_api::DownlinkMessage>>>
                 answer) {
        Check(md, "handler", [this, answer = std::move(answer)](Result<AnnouncementPtr> caller) {
          if (!caller.ok()) return answer(caller.error());
          // Publishing activates no record, so unlike the other two streams this one passes no
          // callback for its end.
          auto q = std::make_shared<bc::Queue<broker_api::DownlinkMessage>>(1);
          IntakeDownlinks(q, (*caller)->ID);
          answer(q);
        });
      };
}

// Gives done either the caller's announcement or an error, perhaps after this method has returned;
// without metadata the caller is checked with an empty context.
void RPC::Check(const Metadata* md, std::string service, component::Component::CheckDone done) {
  const rpc::crvctx::Context in =
      md != nullptr ? rpc::crvctx::Context().WithIncomingMetadata(*md) : rpc::crvctx::Context();
  component_.ValidateNetworkContext(
      in, [this, service = std::move(service), done = std::move(done)](Result<AnnouncementPtr> r) {
        // An error from the validation itself goes on at once; only a valid caller of another
        // service reaches the timer below, which delays the answer without blocking a thread.
        if (!r.ok() || (*r)->ServiceName == service) return done(std::move(r));
        component_.Timers().After(kRefusalPause, [done, service] {
          done(errors::NewErrPermissionDenied("Caller is not a " + service));
        });
      });
}

// Takes one uplink at a time and calls itself for the next only after this one was given to
// HandleUplink or refused, so a router's frames go in in the order they came.
void RPC::IntakeUplinks(std::shared_ptr<bc::Queue<broker_api::UplinkMessage>> q,
                        std::string router) {
  // The next take waits for room among the roads; the stream reads on once a take made room.
  broker_.WhenRoom([this, q, router = std::move(router)] {
    q->Take([this, q, router](std::optional<broker_api::UplinkMessage> up) {
      // An empty take ends the loop: nothing is armed again.
      if (!up) return;
      const std::chrono::nanoseconds wait = router_up_rate_.Wait(router);
      if (wait > std::chrono::nanoseconds::zero()) {
        component_.Ctx().Warn("Router reached uplink rate limit",
                              {{"RouterID", router}, {"Wait", wait}});
        auto held = std::make_shared<broker_api::UplinkMessage>(std::move(*up));
        // While a frame waits, no further one is taken: with a wait of 200 ms, the router's next
        // frame is looked at 200 ms later at the earliest. The timer only submits, so the frame is
        // handled on a worker.
        component_.Timers().After(wait, [this, q, router, held] {
          Status s = component_.Workers().TrySubmit([this, q, router, held] {
            broker_.HandleUplink(std::move(*held));
            IntakeUplinks(q, router);
          });
          // The refused frame goes no further, but the loop must be armed again here too, or this
          // router's stream would not be read on.
          if (!s.ok()) {
            broker_.Refused(s.error(), "Could not handle uplink");
            IntakeUplinks(q, router);
          }
        });
        return;
      }
      broker_.HandleUplink(std::move(*up));
      IntakeUplinks(q, router);
    });
  });
}

// Unlike the uplink loop, this one goes on as soon as the message is submitted, so a downlink held
// by the rate limit does not hold up the handler's later ones, which may overtake it.
void RPC::IntakeDownlinks(std::shared_ptr<bc::Queue<broker_api::DownlinkMessage>> q,
                          std::string handler) {
  broker_.WhenRoom([this, q, handler = std::move(handler)] {
    q->Take([this, q, handler](std::optional<broker_api::DownlinkMessage> down) {
      if (!down) return;
      auto held = std::make_shared<broker_api::DownlinkMessage>(std::move(*down));
      // The lookup may ask discovery: a worker's job.
      Status s = component_.Workers().TrySubmit(
          [this, handler, held] { Publish(handler, std::move(*held)); });
      if (!s.ok()) broker_.Refused(s.error(), "Could not handle downlink");
      IntakeDownlinks(q, handler);
    });
  });
}

// A downlink is dropped here without a log entry when discovery fails or the handler does not list
// its AppID; both tests come before the rate limit, so such messages use up none of the handler's
// allowance.
void RPC::Publish(std::string handler, broker_api::DownlinkMessage down) {
  Result<component::Component::Announcement> a = component_.Discover("handler", handler);
  if (!a.ok()) return;
  bool listed = false;
  for (const std::string& app : api::discovery::AppIDs(*a)) listed = listed || app == down.AppID;
  if (!listed) return;
  const std::chrono::nanoseconds wait = handler_down_rate_.Wait(handler);
  if (wait > std::chrono::nanoseconds::zero()) {
    component_.Ctx().Warn("Handler reached downlink rate limit",
                          {{"HandlerID", handler}, {"Wait", wait}});
    auto held = std::make_shared<broker_api::DownlinkMessage>(std::move(down));
    // After the wait the message goes straight to HandleDownlink, with neither the AppID nor the
    // rate checked again.
    component_.Timers().After(wait, [this, held] {
      Status s = component_.Workers().TrySubmit(
          [this, held] { broker_.HandleDownlink(std::move(*held)); });
      if (!s.ok()) broker_.Refused(s.error(), "Could not handle downlink");
    });
    return;
  }
  broker_.HandleDownlink(std::move(down));
}

void RPC::Associate(broker_api::Broker_AssociateServer stream) {
  streams_.Associate(std::move(stream));
}

void RPC::Subscribe(const broker_api::SubscribeRequest& request,
                    broker_api::Broker_SubscribeServer stream) {
  streams_.Subscribe(request, std::move(stream));
}

void RPC::Publish(broker_api::Broker_PublishServer stream) { streams_.Publish(std::move(stream)); }

// The request is copied to the heap because Check may answer after this method has returned, when
// the reference may no longer hold.
void RPC::Activate(rpc::server::CallContext& ctx,
                   const broker_api::DeviceActivationRequest& request,
                   rpc::server::Responder<broker_api::DeviceActivationResponse> r) {
  const auto deadline = ctx.grpc().deadline();
  Broker::Call call;
  // The framework's "no deadline" is the far future.
  if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) {
    // A deadline 5 s from now is kept; one a year or more away leaves call.deadline as it was
    // constructed.
    call.deadline = deadline;
  }
  call.gone = [r] { return r.cancelled(); };
  auto req = std::make_shared<broker_api::DeviceActivationRequest>(request);
  const rpc::crvctx::Metadata md = ctx.Incoming().incoming();
  Check(&md, "router",
        [this, r, req, call = std::move(call)](Result<AnnouncementPtr> caller) mutable {
          if (!caller.ok()) return r.Finish(caller.error());
          // Validation comes after Check, so a refused caller hears the refusal and not what is
          // wrong with its request.
          if (Status v = Validate(*req); !v.ok()) {
            return r.Finish(errors::Wrap(v.error(), "Invalid Activation Request"));
          }
          call.router = (*caller)->ID;
          broker_.HandleActivation(std::move(*req), std::move(call),
                                   [r](Result<broker_api::DeviceActivationResponse> res) {
                                     // A duplicate goes out as OutOfRange with its message kept;
                                     // other errors and successes are passed on as they are.
                                     if (!res.ok() && res.error() == DuplicateActivation()) {
                                       return r.Finish(errors::NewStatus(errors::Code::kOutOfRange,
                                                                         res.error().message()));
                                     }
                                     r.Finish(res);
                                   });
        });
}

}  // namespace crv::core::broker
