/*
 * Takes the broker's calls from gRPC and passes them to the NetworkServer's Handle operations. The
 * service methods all go through Serve, which checks the caller and then the message on the
 * calling thread, and only then queues the work on the pool with its own copy of the request. A
 * failure on the way is answered through the same responder as a result. The tracker follows the
 * queued tasks, so that Stop can wait for them before the server they use goes away.
 */
#include "core/networkserver/rpc.h"

#include <utility>

#include "api/broker/validation.h"
#include "api/handler/validation.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {

namespace errors = utils::errors;

namespace {

// The only value of key, or none when it has none, several or an empty one.
std::string_view OnlyValue(const rpc::server::CallContext& call, std::string_view key) {
  const auto& md = call.grpc().client_metadata();
  auto [first, last] = md.equal_range(::grpc::string_ref(key.data(), key.size()));
  // Several values count as none: a call with two ids is answered "id missing" instead of being
  // judged by whichever came first.
  if (first == last || std::next(first) != last) return {};
  // The metadata is not null-terminated, so the length goes along. The view points into the call's
  // own metadata and must not outlive the call.
  return std::string_view(first->second.data(), first->second.size());
}

}  // namespace

RPC::RPC(NetworkServer& ns, utils::workers::Pool& pool, std::string_view own_public_key_pem,
         utils::clock::Clock& clock)
    : ns_(ns), pool_(pool), tokens_(own_public_key_pem, clock) {}

void RPC::RegisterRPC(rpc::server::ServerBuilder& builder) {
  api::networkserver::RegisterNetworkServerServer(builder, *this);
}

Status RPC::ValidateContext(const rpc::server::CallContext& call) {
  // Presence is checked first, so a call without an id or token fails before any signature work.
  const std::string_view id = OnlyValue(call, "id");
  if (id.empty()) return errors::NewErrInvalidArgument("Metadata", "id missing");
  const std::string_view token = OnlyValue(call, "token");
  if (token.empty()) return errors::NewErrInvalidArgument("Metadata", "token missing");
  // Asked on every call, even for a token seen before, because a cached token can expire between
  // two calls.
  CRV_ASSIGN_OR_RETURN(std::string subject, tokens_.Subject(token));
  // The id is only what the caller says; the subject is what the token was signed for. A token for
  // broker-1 sent with id broker-2 ends here.
  if (subject != id) {
    return errors::NewErrInvalidArgument("Metadata",
                                         "token was issued for a different component id");
  }
  return {};
}

template <class Req, class Resp, class Handle>
void RPC::Serve(rpc::server::CallContext& ctx, const Req& req, rpc::server::Responder<Resp> r,
                std::string_view invalid, Handle handle) {
  if (Status s = ValidateContext(ctx); !s.ok()) return r.Finish(s.error());
  // A DevicesRequest has no message check, so GetDevices passes an empty text. The constexpr
  // branch keeps the Validate call from being compiled for that type.
  if constexpr (!std::is_same_v<Req, api::networkserver::DevicesRequest>) {
    // The text goes in front of the reason, as in "Invalid Uplink: ...", and the store is not
    // reached.
    if (Status s = Validate(req); !s.ok())
      return r.Finish(errors::Wrap(s.error(), std::string(invalid)));
  }
  // The task's copy is its own, not const as a plain capture of req would be: the handler takes
  // it without a second copy.
  Status s = tracker_.Submit(
      pool_,
      [r, req = Req(req), handle = std::move(handle)]() mutable {
        // The request is moved out of the task, so the task can run only once. The responder is
        // copied into both callbacks, as either may have to answer.
        r.Finish(handle(std::move(req)));
      },
      [r](const Error& err) { r.Finish(err); });
  // A task that was not accepted will not run, so its caller is answered here: unavailable when
  // the pool is full.
  if (!s.ok()) r.Finish(s.error());
}

void RPC::GetDevices(rpc::server::CallContext& ctx, const api::networkserver::DevicesRequest& req,
                     rpc::server::Responder<api::networkserver::DevicesResponse> r) {
  // The task keeps a bare this, which is why Stop has to wait for the tasks under way.
  Serve(ctx, req, std::move(r), {},
        [this](api::networkserver::DevicesRequest m) { return ns_.HandleGetDevices(m); });
}

void RPC::PrepareActivation(rpc::server::CallContext& ctx,
                            const broker::DeduplicatedDeviceActivationRequest& req,
                            rpc::server::Responder<broker::DeduplicatedDeviceActivationRequest> r) {
  Serve(ctx, req, std::move(r), "Invalid Activation Request",
        [this](broker::DeduplicatedDeviceActivationRequest m) {
          return ns_.HandlePrepareActivation(std::move(m));
        });
}

void RPC::Activate(rpc::server::CallContext& ctx, const api::handler::DeviceActivationResponse& req,
                   rpc::server::Responder<api::handler::DeviceActivationResponse> r) {
  // Same text as in PrepareActivation, so the text alone does not tell which of the two activation
  // calls refused the message.
  Serve(ctx, req, std::move(r), "Invalid Activation Request",
        [this](api::handler::DeviceActivationResponse m) {
          return ns_.HandleActivate(std::move(m));
        });
}

void RPC::Uplink(rpc::server::CallContext& ctx, const broker::DeduplicatedUplinkMessage& req,
                 rpc::server::Responder<broker::DeduplicatedUplinkMessage> r) {
  Serve(ctx, req, std::move(r), "Invalid Uplink",
        [this](broker::DeduplicatedUplinkMessage m) { return ns_.HandleUplink(std::move(m)); });
}

void RPC::Downlink(rpc::server::CallContext& ctx, const broker::DownlinkMessage& req,
                   rpc::server::Responder<broker::DownlinkMessage> r) {
  // Handlers run side by side on the pool: each owns its message and shares the NetworkServer with
  // the others.
  Serve(ctx, req, std::move(r), "Invalid Downlink",
        [this](broker::DownlinkMessage m) { return ns_.HandleDownlink(std::move(m)); });
}

}  // namespace crv::core::networkserver
