/*
 * Serves the gateways' status, uplink, subscribe and activation calls and two management calls,
 * handing the work to the Router. A gateway call first passes through Identify, which turns its
 * metadata into a Router::Caller on a worker or ends the call. Status and uplink streams then run
 * as a Reader that loops from Next to Take to Handle and back, while a subscription leaves a send
 * callback with the router until its stream ends. Tasks and callbacks refer to the router, the
 * component and the service objects without owning them, so these must outlive the running calls.
 */
#include "core/router/rpc.h"

#include <memory>
#include <utility>

#include "api/router/payload.h"
#include "api/router/validation.h"
#include "api/trace/trace.h"
#include "core/router/gateway/random_id.h"
#include "utils/errors/errors.h"

namespace crv::core::router {

namespace errors = utils::errors;
using api::runtime::Empty;

namespace {

constexpr bool IsUplink(const api::router::UplinkMessage*) { return true; }
constexpr bool IsUplink(const api::gateway::Status*) { return false; }

}  // namespace

// One client stream of a gateway: a message at a time, each handled on the worker pool unless
// it cannot wait.
template <class Msg>
struct RouterRPC::Reader : std::enable_shared_from_this<Reader<Msg>> {
  Reader(rpc::server::ServerReader<Msg, Empty> s, RouterRPC* r) : stream(std::move(s)), rpc(r) {}

  rpc::server::ServerReader<Msg, Empty> stream;
  RouterRPC* rpc;
  // caller and log are set by ServeReader after identification and before the first Next; Take and
  // Handle use them unchecked.
  Router::Caller caller;
  log::InterfacePtr log;

  static constexpr bool kUplink = IsUplink(static_cast<const Msg*>(nullptr));

  void Next() {
    // The captured shared pointer keeps the Reader alive while it waits; the timer and the worker
    // task hold one in the same way. After the end of the stream or a read error no new callback
    // is made, so the last reference goes.
    stream.Recv([self = this->shared_from_this()](Result<Msg> m) {
      if (!m.ok()) {
        if (m.error() == errors::EndOfStream()) {
          self->stream.SendAndClose(Empty{});
        } else {
          self->stream.Finish(m.error());
        }
        return;
      }
      self->Take(std::move(*m));
    });
  }

  // The message under way: the next is read only once the road is done with this one, so the
  // stream keeps it here instead of in a copy of its own on the heap per message.
  Msg pending;

  void Take(Msg m) {
    pending = std::move(m);
    if constexpr (kUplink) {
      // Checked before the limiter, so an invalid uplink is dropped without using up the gateway's
      // rate.
      if (Status s = Validate(pending); !s.ok()) {
        log->WithError(s.error())->Warn("Invalid Uplink");
        return Next();
      }
      // A failed decode is logged but the uplink goes on: if Message is still unset,
      // Router::HandleUplink tries again and registers the loss.
      if (Status s = api::router::UnmarshalPayload(pending); !s.ok()) {
        log->WithError(s.error())->Warn("Could not unmarshal Uplink payload");
      }
    }
    auto& rate = kUplink ? rpc->uplink_rate_ : rpc->status_rate_;
    // Keyed by gateway id, so two streams of one gateway draw on the same limit. Zero means go on
    // now; otherwise the message stays in pending and Handle runs after the wait without asking
    // the limiter again.
    const auto wait = rate.Wait(caller.gateway->id());
    if (wait.count() == 0) return Handle();
    log->Warn(kUplink ? "Gateway reached uplink rate limit" : "Gateway reached status rate limit",
              {{"Wait", wait}});
    rpc->component_.Timers().After(wait, [self = this->shared_from_this()] {
      if (self->stream.cancelled()) return self->stream.Finish(errors::Canceled());
      self->Handle();
    });
  }

  void Handle() {
    if constexpr (kUplink) {
      // Most uplinks wait for nothing: handled here, they skip a hand-over to a worker and back.
      if (std::optional<Status> s = rpc->router_.TryHandleUplink(caller, pending)) {
        if (!s->ok()) log->WithError(s->error())->Warn("Failed to handle uplink");
        return Next();
      }
    }
    auto task = [self = this->shared_from_this()] {
      Status s;
      if constexpr (kUplink) {
        s = self->rpc->router_.HandleUplink(self->caller, std::move(self->pending));
        if (!s.ok()) self->log->WithError(s.error())->Warn("Failed to handle uplink");
      } else {
        s = self->rpc->router_.HandleGatewayStatus(
            self->caller, std::make_shared<api::gateway::Status>(std::move(self->pending)));
        if (!s.ok()) self->log->WithError(s.error())->Warn("Failed to handle gateway status");
      }
      // Comes last in the task: the next message overwrites pending, so nothing may read it after
      // this.
      self->Next();
    };
    // A refused task does not run, so the stream has to ask for its next message here or it would
    // stall.
    if (Status s = rpc->component_.Workers().TrySubmit(std::move(task)); !s.ok()) {
      rpc->refused_.fetch_add(1, std::memory_order_relaxed);
      log->WithError(s.error())->Warn(kUplink ? "Failed to handle uplink"
                                              : "Failed to handle gateway status");
      Next();
    }
  }
};

// The limiters use the clock of the component's timers, so a wait they return and the timer that
// serves it in Take run on the same time.
RouterRPC::RouterRPC(Router& router, component::Component& component, const Options& options)
    : router_(router),
      component_(component),
      uplink_rate_(options.uplink_rate, options.uplink_per, component.Timers().clock()),
      status_rate_(options.status_rate, options.status_per, component.Timers().clock()) {}

void RouterRPC::RegisterRPC(rpc::server::ServerBuilder& builder) {
  api::router::RegisterRouterServer(builder, *this);
}

namespace {

// Identifies the caller on the worker pool and continues there with it, or ends the call.
template <class Fail, class Then>
void Identify(Router& router, component::Component& c, const rpc::server::CallContext& ctx,
              Fail fail, Then then) {
  rpc::crvctx::Metadata md = ctx.Incoming().incoming();
  // fail is copied, not moved, because it is needed again below when the pool refuses the task. It
  // may therefore run on the calling thread or on a worker, while then runs on a worker.
  Status s = c.Workers().TrySubmit([&router, md = std::move(md), fail, then]() mutable {
    auto caller = router.GatewayFromMetadata(md);
    if (!caller.ok()) return fail(caller.error());
    then(std::move(*caller));
  });
  if (!s.ok()) fail(s.error());
}

template <class Msg>
void ServeReader(RouterRPC* rpc, Router& router, component::Component& c,
                 rpc::server::ServerReader<Msg, Empty> stream) {
  auto reader = std::make_shared<RouterRPC::Reader<Msg>>(stream, rpc);
  Identify(
      router, c, stream.context(), [stream](const Error& e) { stream.Finish(e); },
      [reader](Router::Caller caller) {
        // Read before the next line moves the gateway pointer away.
        reader->log = caller.gateway->ctx();
        reader->caller = std::move(caller);
        reader->stream.SendHeader();
        reader->Next();
      });
}

}  // namespace

void RouterRPC::GatewayStatus(api::router::Router_GatewayStatusServer stream) {
  ServeReader(this, router_, component_, std::move(stream));
}

void RouterRPC::Uplink(api::router::Router_UplinkServer stream) {
  ServeReader(this, router_, component_, std::move(stream));
}

void RouterRPC::Subscribe(const api::router::SubscribeRequest&,
                          api::router::Router_SubscribeServer stream) {
  // Ready to take a downlink is no write in flight.
  stream.SetSendQueueLimit(0);
  Router& router = router_;
  Identify(
      router_, component_, stream.context(), [stream](const Error& e) { stream.Finish(e); },
      [&router, stream](Router::Caller caller) {
        Router::GatewayPtr gw = caller.gateway;
        std::string sub = gateway::RandomID(16);
        // The gateway is held weakly, so the offer does not keep it alive. False tells the router
        // that the stream did not take the downlink; after a successful send the monitor gets its
        // own copy with a "send" event in the trace.
        auto offer = [stream, weak = std::weak_ptr<gateway::Gateway>(gw)](
                         const gateway::Schedule::Downlink& d) {
          if (!stream.Send(*d).ok()) return false;
          if (auto g = weak.lock()) {
            if (auto m = g->Monitor()) {
              auto copy = std::make_shared<api::router::DownlinkMessage>(*d);
              copy->Trace = api::trace::WithEvent(std::move(copy->Trace), "send");
              m->Send(std::shared_ptr<const api::router::DownlinkMessage>(std::move(copy)));
            }
          }
          return true;
        };
        if (Status s = router.SubscribeDownlink(gw, sub, std::move(offer)); !s.ok()) {
          return stream.Finish(s.error());
        }
        stream.OnEnded([&router, gw, sub](const Error&) { router.UnsubscribeDownlink(gw, sub); });
        stream.SendHeader();
      });
}

void RouterRPC::Activate(rpc::server::CallContext& ctx,
                         const api::router::DeviceActivationRequest& request,
                         rpc::server::Responder<api::router::DeviceActivationResponse> r) {
  // The task can run after this call has returned, so the request is copied. The shared pointer
  // also lets the const lambda below move the request out.
  auto req = std::make_shared<api::router::DeviceActivationRequest>(request);
  Identify(
      router_, component_, ctx, [r](const Error& e) { r.Finish(e); },
      [this, r, req](Router::Caller caller) {
        if (Status s = Validate(*req); !s.ok()) {
          return r.Finish(errors::Wrap(s.error(), "Invalid Activation Request"));
        }
        // Joins draw on the uplink limit but are refused instead of held back, since a join answer
        // is of use for a short time.
        if (uplink_rate_.Wait(caller.gateway->id()).count() != 0) {
          return r.Finish(errors::NewStatus(errors::Code::kResourceExhausted,
                                            "Gateway reached uplink rate limit"));
        }
        r.Finish(router_.HandleActivation(caller, std::move(*req)));
      });
}

void ManagerRPC::RegisterRPC(rpc::server::ServerBuilder& builder) {
  api::router::RegisterRouterManagerServer(builder, *this);
}

void ManagerRPC::GatewayStatus(rpc::server::CallContext& ctx,
                               const api::router::GatewayStatusRequest& req,
                               rpc::server::Responder<api::router::GatewayStatusResponse> r) {
  rpc::crvctx::Context incoming = ctx.Incoming();
  Status s = component_.Workers().TrySubmit([this, r, incoming, id = req.GatewayID] {
    if (id.empty()) {
      return r.Finish(errors::NewErrInvalidArgument("Gateway Status Request", "ID is required"));
    }
    r.Finish(router_.ManagerGatewayStatus(component_.ValidateCRVAuthContext(incoming), id));
  });
  if (!s.ok()) r.Finish(s.error());
}

void ManagerRPC::GetStatus(rpc::server::CallContext& ctx, const api::router::StatusRequest&,
                           rpc::server::Responder<api::router::Status> r) {
  rpc::crvctx::Context incoming = ctx.Incoming();
  Status s = component_.Workers().TrySubmit([this, r, incoming] {
    auto claims = component_.ValidateCRVAuthContext(incoming);
    if (!claims.ok()) return r.Finish(errors::Wrap(claims.error(), "No access"));
    // Valid claims alone are not enough: for a router with id r1 they must hold the scope
    // "components:r1".
    const std::string scope = "components:" + std::string(router_.id());
    if (!account::claims::HasScope(&*claims, scope)) {
      return r.Finish(errors::NewErrPermissionDenied(
          "Claims do not grant access to " + std::string(router_.id())));
    }
    r.Finish(router_.GetStatus());
  });
  if (!s.ok()) r.Finish(s.error());
}

}  // namespace crv::core::router
