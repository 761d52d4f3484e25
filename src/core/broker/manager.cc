/*
 * Serves the broker's management calls: device and address calls go on to the network server,
 * while application registration and status are answered here. A call first passes Authorized,
 * which checks the token on a worker; the device and address calls pass it through Limited, which
 * then applies the rate of the token's subject. Work therefore goes on after the service method
 * has returned, in closures that own copies of the request and the responder. One of two paths
 * finishes the call: the fail callback, or the step that runs with the claims.
 */
#include "core/broker/manager.h"

#include <memory>
#include <utility>

#include "api/broker/validation.h"
#include "api/discovery/metadata.h"
#include "core/types/app_messages.h"
#include "grpc/crvctx/crvctx.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

namespace errors = utils::errors;
using namespace std::chrono_literals;

// The rate is client_rate per second. A clock given in the broker's options wins over the timer
// service's clock; if they differ, waits are worked out on one clock and served by the other.
ManagerRPC::ManagerRPC(Broker& broker, component::Component& component,
                       const rpc::server::Connection& ns_conn)
    : broker_(broker),
      component_(component),
      devices_(ns_conn),
      addresses_(ns_conn),
      client_rate_(broker.options().client_rate, 1s,
                   broker.options().clock != nullptr ? *broker.options().clock
                                                     : component.Timers().clock()) {}

void ManagerRPC::RegisterRPC(rpc::server::ServerBuilder& builder) {
  broker_api::RegisterBrokerManagerServer(builder, *this);
  lorawan_api::RegisterDeviceManagerServer(builder, *this);
  lorawan_api::RegisterDevAddrManagerServer(builder, *this);
}

// Ends in next with the claims or in fail with an error. A failed token check calls fail on the
// worker; a refused job calls it on the caller's own thread, before Authorized returns.
void ManagerRPC::Authorized(const rpc::server::CallContext& ctx, std::function<void(Claims)> next,
                            Fail fail) {
  // The incoming metadata is captured now, since the job may run after the service method has
  // returned and must not touch ctx. fail is copied, not moved, because it is needed again below
  // if the pool refuses the job.
  Status s = component_.Workers().TrySubmit(
      [this, in = ctx.Incoming(), next = std::move(next), fail]() mutable {
        Result<Claims> claims = component_.ValidateCRVAuthContext(in);
        if (!claims.ok()) return fail(claims.error());
        next(std::move(*claims));
      });
  if (!s.ok()) fail(s.error());
}

void ManagerRPC::Limited(const rpc::server::CallContext& ctx, std::function<void(Claims)> next,
                         Fail fail) {
  Authorized(
      ctx,
      [this, next = std::move(next), fail](Claims c) mutable {
        // The key is the token's subject, so two tokens of one subject draw on the same bucket. No
        // wait runs next at once on this worker; a wait of 200 ms goes to the timer and frees the
        // worker; one beyond kMaxRateWait comes back as an error.
        Result<std::chrono::nanoseconds> wait =
            api::ratelimit::Reserve(client_rate_, "client", c.Subject, kMaxRateWait);
        if (!wait.ok()) return fail(wait.error());
        if (wait->count() == 0) return next(std::move(c));
        // The claims are shared so that the timer's closure and the job made from it can be copied
        // without copying them; next takes them out once.
        auto held = std::make_shared<Claims>(std::move(c));
        // The timer callback does no work of its own but goes back to the worker pool, so next
        // does not hold up other timers. The pool can be full by then, and a call that has already
        // waited may still fail.
        component_.Timers().After(*wait, [this, next = std::move(next), fail, held] {
          Status s = component_.Workers().TrySubmit([next, held] { next(std::move(*held)); });
          if (!s.ok()) fail(s.error());
        });
      },
      std::move(fail));
}

namespace {

// The caller's own token goes on to the network server.
rpc::crvctx::Context WithCallersToken(const rpc::server::CallContext& ctx) {
  // A missing token is no error here. This context is built before Authorized has checked the
  // token, and is used only once that check has passed.
  const std::string token = rpc::crvctx::TokenFromIncomingContext(ctx.Incoming()).value_or("");
  return rpc::crvctx::OutgoingContextWithToken(rpc::crvctx::Context(), token);
}

// Turns a client's result into the end of the served call. An error keeps its cause and gains the
// wrap text, which tells the caller that the network server refused and not the broker.
template <class Resp>
rpc::server::Callback<Resp> Answer(rpc::server::Responder<Resp> r, std::string wrap) {
  return [r, wrap = std::move(wrap)](Result<Resp> res) {
    if (!res.ok()) return r.Finish(errors::Wrap(res.error(), wrap));
    r.Finish(*res);
  };
}

}  // namespace

void ManagerRPC::GetDevice(rpc::server::CallContext& ctx, const lorawan_api::DeviceIdentifier& req,
                           rpc::server::Responder<lorawan_api::Device> r) {
  // The closures copy out, req and r, because the references given to this method need not outlive
  // it. r is held by both the success and the failure path, of which one runs. The other device
  // and address calls follow the same pattern.
  Limited(
      ctx,
      [this, out = WithCallersToken(ctx), req, r](Claims) {
        devices_.GetDevice(out, req, Answer(r, "NetworkServer did not return device"));
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

void ManagerRPC::SetDevice(rpc::server::CallContext& ctx, const lorawan_api::Device& req,
                           rpc::server::Responder<api::runtime::Empty> r) {
  Limited(
      ctx,
      [this, out = WithCallersToken(ctx), req, r](Claims) {
        devices_.SetDevice(out, req, Answer(r, "NetworkServer did not set device"));
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

void ManagerRPC::DeleteDevice(rpc::server::CallContext& ctx,
                              const lorawan_api::DeviceIdentifier& req,
                              rpc::server::Responder<api::runtime::Empty> r) {
  Limited(
      ctx,
      [this, out = WithCallersToken(ctx), req, r](Claims) {
        devices_.DeleteDevice(out, req, Answer(r, "NetworkServer did not delete device"));
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

void ManagerRPC::GetPrefixes(rpc::server::CallContext& ctx, const lorawan_api::PrefixesRequest& req,
                             rpc::server::Responder<lorawan_api::PrefixesResponse> r) {
  // The caller's token is checked and rated as for the device calls but not passed on: the network
  // server gets an empty context.
  Limited(
      ctx,
      [this, req, r](Claims) {
        addresses_.GetPrefixes(rpc::crvctx::Context(), req,
                               Answer(r, "NetworkServer did not return prefixes"));
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

void ManagerRPC::GetDevAddr(rpc::server::CallContext& ctx, const lorawan_api::DevAddrRequest& req,
                            rpc::server::Responder<lorawan_api::DevAddrResponse> r) {
  Limited(
      ctx,
      [this, req, r](Claims) {
        addresses_.GetDevAddr(rpc::crvctx::Context(), req,
                              Answer(r, "NetworkServer did not return DevAddr"));
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

Status ManagerRPC::AddApplication(const std::string& handler_id, const std::string& app_id) {
  auto* d = component_.Discovery();
  if (d == nullptr) return errors::NewErrInternal("Could not get Handler Announcement");
  // Held from Get to ReplaceCached. Otherwise two registrations for one handler could both copy
  // the list {app}, one adding app-2 and the other app-3, and the later replacement would drop the
  // earlier addition.
  std::lock_guard l(register_mu_);
  Result<api::discovery::discoveryclient::AnnouncementPtr> a = d->Get("handler", handler_id);
  if (!a.ok()) return errors::NewErrInternal("Could not get Handler Announcement");
  for (const std::string& app : api::discovery::AppIDs(**a)) {
    // A repeated registration succeeds without a new copy, so the list gains no duplicates.
    if (app == app_id) return {};
  }
  // Readers hold the old announcement: the change goes into a copy.
  auto copy = std::make_shared<api::discovery::Announcement>(**a);
  copy->Metadata.push_back(api::discovery::Metadata{api::discovery::Metadata_AppID{app_id}});
  if (!d->ReplaceCached("handler", copy).ok()) {
    return errors::NewErrInternal("Could not get Handler Announcement");
  }
  return {};
}

void ManagerRPC::RegisterApplicationHandler(rpc::server::CallContext& ctx,
                                            const broker_api::ApplicationHandlerRegistration& req,
                                            rpc::server::Responder<api::runtime::Empty> r) {
  // Authorized and not Limited: registrations draw nothing from the subject's rate.
  Authorized(
      ctx,
      [this, req, r](Claims c) {
        // The order decides which error a caller sees: a bad token first, then an invalid request,
        // then a missing right. The cached announcement is touched only after all three checks, so
        // a refused call leaves it unchanged.
        if (Status v = Validate(req); !v.ok()) {
          return r.Finish(errors::Wrap(v.error(), "Invalid Application Handler Registration"));
        }
        if (!account::claims::AppRight(
                &c, req.AppID, account::claims::Right{std::string(types::kAppSettingsRight)})) {
          return r.Finish(errors::NewErrPermissionDenied("No access to this application"));
        }
        Status s = AddApplication(req.HandlerID, req.AppID);
        if (!s.ok()) return r.Finish(s.error());
        r.Finish(api::runtime::Empty{});
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

void ManagerRPC::GetStatus(rpc::server::CallContext& ctx, const broker_api::StatusRequest&,
                           rpc::server::Responder<broker_api::Status> r) {
  Authorized(
      ctx,
      [this, r](Claims c) {
        const std::string& id = component_.Identity().ID;
        // The scope must name this very broker: with the ID broker-1 a token needs
        // components:broker-1, and components:broker-9 is denied.
        if (!account::claims::HasScope(&c, "components:" + id)) {
          return r.Finish(errors::NewErrPermissionDenied("Claims do not grant access to " + id));
        }
        r.Finish(broker_.GetStatus());
      },
      [r](Error e) { r.Finish(errors::Wrap(e, "No access")); });
}

}  // namespace crv::core::broker
