/*
 * Answers the management calls by checking the caller and handing the work to the NetworkServer.
 * Device calls share one path: the token is taken from the context on the calling thread, then a
 * pool task checks it, runs a claims check if there is one, takes from the subject's rate and goes
 * on to the call's own work. GetStatus needs a valid token but takes no rate, while GetPrefixes
 * and GetDevAddr answer directly without a token. Work for the pool and the rate timers goes
 * through tracker_, which Stop closes.
 */
#include "core/networkserver/manager_rpc.h"

#include <utility>

#include "api/protocol/lorawan/validation.h"
#include "grpc/crvctx/crvctx.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {

namespace errors = utils::errors;
using account::claims::Claims;

// Serves both for the application a request names and for the one a stored device belongs to.
Status CheckAppRights(const Claims& claims, std::string_view app_id, std::string_view right) {
  if (account::claims::AppRight(&claims, app_id, account::claims::Right{std::string(right)})) {
    return {};
  }
  return errors::NewErrPermissionDenied(
      fmt::format("No \"{}\" rights to Application \"{}\"", right, app_id));
}

// has_provider_ is declared before parser_ and so is set before provider is moved from; with the
// two members swapped it could read an emptied pointer.
ManagerRPC::ManagerRPC(NetworkServer& ns, utils::workers::Pool& pool,
                       std::shared_ptr<const account::tokenkey::Provider> provider,
                       utils::timer::Service& timers, ManagerOptions options)
    : ns_(ns),
      pool_(pool),
      has_provider_(provider != nullptr),
      parser_(std::move(provider), timers.clock()),
      timers_(timers),
      client_rate_(kClientRate, std::chrono::seconds(1), timers.clock()),
      options_(options) {
  if (device::DeviceGauge* gauge = options_.gauge) {
    // Holds no pointer to the service: a run under way as it goes touches only the pool and the
    // gauge, which outlive it.
    auto refresh = [&pool = pool_, gauge] {
      (void)pool.TrySubmit([gauge] { gauge->RefreshGauge(); });
    };
    // The first refresh does not wait for the timer. One that finds no room on the pool is
    // dropped, and the next tick tries again.
    refresh();
    refresh_ = timers_.Every(kGaugeRefresh, refresh);
  }
}

// Also runs after an explicit Stop, so cancelling the timer and closing the tracker must bear
// being done twice.
ManagerRPC::~ManagerRPC() { Stop(); }

void ManagerRPC::RegisterRPC(rpc::server::ServerBuilder& builder) {
  api::networkserver::RegisterNetworkServerManagerServer(builder, *this);
  lorawan_api::RegisterDeviceManagerServer(builder, *this);
  lorawan_api::RegisterDevAddrManagerServer(builder, *this);
}

// A missing token keeps its own error, while one the parser refuses becomes permission denied with
// the parser's message.
Result<Claims> ManagerRPC::Authorize(const Result<std::string>& token) const {
  if (!token.ok()) return token.error();
  if (!has_provider_) return errors::NewErrInternal("No token provider configured");
  auto claims = parser_.FromToken(*token);
  if (!claims.ok()) return errors::NewErrPermissionDenied(claims.error().message());
  return claims;
}

// A refused submit is answered here, on the calling thread; once fn runs, answering the call is
// its own duty.
void ManagerRPC::Run(std::function<void()> fn, const Fail& fail) {
  if (Status s = tracker_.Submit(pool_, std::move(fn), fail); !s.ok()) fail(s.error());
}

void ManagerRPC::Limited(const std::string& subject, std::function<void()> next, Fail fail) {
  Result<std::chrono::nanoseconds> wait =
      api::ratelimit::Reserve(client_rate_, "client", subject, kMaxRateWait);
  if (!wait.ok()) return fail(wait.error());
  // No wait is due, so next runs at once on the current thread, which CheckDevice has already made
  // a pool thread.
  if (wait->count() == 0) return next();
  // The timer callback only submits next to the pool again, as next may read Redis. The second
  // callback answers a caller still waiting when the tracker closes.
  tracker_.After(
      timers_, *wait, [this, next = std::move(next), fail]() mutable { Run(std::move(next), fail); },
      [fail] { fail(utils::ShuttingDown()); });
}

Result<lorawan_api::Device> ManagerRPC::StoredDevice(const Claims& claims,
                                                     const lorawan_api::DeviceIdentifier& id) {
  // The identifier names no application, so the record has to be read before the right can be
  // checked.
  CRV_ASSIGN_OR_RETURN(lorawan_api::Device d, ns_.GetDevice(id));
  CRV_RETURN_IF_ERROR(CheckAppRights(claims, d.AppID, types::kAppDevicesRight));
  return d;
}

void ManagerRPC::CheckDevice(const rpc::server::CallContext& ctx,
                             std::function<Status(const Claims&)> before,
                             std::function<void(Claims)> done, Fail fail) {
  // Read before the task is queued, so that the task holds its own token and never touches ctx.
  Result<std::string> token = rpc::crvctx::TokenFromIncomingContext(ctx.Incoming());
  Run(
      [this, token = std::move(token), before = std::move(before), done = std::move(done),
       fail]() mutable {
        Result<Claims> claims = Authorize(token);
        if (!claims.ok()) return fail(claims.error());
        // Comes before the rate limit, so a call refused here takes nothing from the subject's
        // rate.
        if (before) {
          if (Status s = before(*claims); !s.ok()) return fail(s.error());
        }
        // Copied out first because the claims move into the callback in the same call that takes
        // the subject by reference.
        const std::string subject = claims->Subject;
        Limited(
            subject,
            [claims = std::move(*claims), done = std::move(done)]() mutable {
              done(std::move(claims));
            },
            std::move(fail));
      },
      fail);
}

void ManagerRPC::GetDevice(rpc::server::CallContext& ctx, const lorawan_api::DeviceIdentifier& req,
                           rpc::server::Responder<lorawan_api::Device> r) {
  CheckDevice(
      ctx, {}, [this, r, req](Claims c) { r.Finish(StoredDevice(c, req)); },
      [r](Error e) { r.Finish(std::move(e)); });
}

void ManagerRPC::SetDevice(rpc::server::CallContext& ctx, const lorawan_api::Device& req,
                           rpc::server::Responder<api::runtime::Empty> r) {
  // A malformed request is answered here, without a pool task or a token check.
  if (Status s = lorawan_api::Validate(req); !s.ok()) {
    return r.Finish(errors::Wrap(s.error(), "Invalid Device"));
  }
  CheckDevice(
      ctx,
      [app_id = req.AppID](const Claims& c) {
        return CheckAppRights(c, app_id, types::kAppDevicesRight);
      },
      [this, r, req](Claims c) {
        // The earlier check covers the AppID in the request, this one the AppID of the stored
        // record. Without it, a caller with rights on application A only could take over a device
        // of B by sending it with AppID A. It runs again on each new read after a lost save, and
        // not at all for a device that is not stored yet.
        const Status s = ns_.SetDevice(req, [&c](const device::Device& stored) {
          return CheckAppRights(c, stored.app_id, types::kAppDevicesRight);
        });
        if (!s.ok()) return r.Finish(s.error());
        r.Finish(api::runtime::Empty{});
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

void ManagerRPC::DeleteDevice(rpc::server::CallContext& ctx,
                              const lorawan_api::DeviceIdentifier& req,
                              rpc::server::Responder<api::runtime::Empty> r) {
  CheckDevice(
      ctx, {},
      [this, r, req](Claims c) {
        // The read serves only to check the right on the device's application; the record itself
        // is not used.
        if (auto stored = StoredDevice(c, req); !stored.ok()) return r.Finish(stored.error());
        if (Status s = ns_.DeleteDevice(req); !s.ok()) return r.Finish(s.error());
        r.Finish(api::runtime::Empty{});
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

void ManagerRPC::GetPrefixes(rpc::server::CallContext&, const lorawan_api::PrefixesRequest&,
                             rpc::server::Responder<lorawan_api::PrefixesResponse> r) {
  r.Finish(ns_.GetPrefixes());
}

void ManagerRPC::GetDevAddr(rpc::server::CallContext&, const lorawan_api::DevAddrRequest& req,
                            rpc::server::Responder<lorawan_api::DevAddrResponse> r) {
  r.Finish(ns_.GetDevAddr(req));
}

void ManagerRPC::GetStatus(rpc::server::CallContext& ctx, const api::networkserver::StatusRequest&,
                           rpc::server::Responder<api::networkserver::Status> r) {
  // The token is taken while the capture is built, on the calling thread. No application right is
  // asked for, as the status belongs to no single application.
  Run(
      [this, r, token = rpc::crvctx::TokenFromIncomingContext(ctx.Incoming())] {
        Result<Claims> claims = Authorize(token);
        if (!claims.ok()) return r.Finish(errors::Wrap(claims.error(), "No access"));
        r.Finish(ns_.GetStatus());
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

}  // namespace crv::core::networkserver
