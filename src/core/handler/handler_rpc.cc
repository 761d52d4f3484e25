/*
 * Serves the broker's two join calls. Both copy the request, let Check establish who is calling,
 * and only then hand it to the handler, whose result finishes the responder; a refused call
 * finishes it with the error instead. The check and the pause before a refusal answer through
 * callbacks, so the methods may return before the call is finished.
 */
#include "core/handler/handler_rpc.h"

#include <chrono>
#include <memory>
#include <utility>

#include "api/broker/validation.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;
using api::broker::ActivationChallengeRequest;
using api::broker::ActivationChallengeResponse;
using api::broker::DeduplicatedDeviceActivationRequest;
using api::handler::DeviceActivationResponse;

namespace {

constexpr std::chrono::seconds kRefusalPause{1};
constexpr std::string_view kBroker = "broker";

}  // namespace

Status Handler::RegisterRPC(rpc::server::ServerBuilder& builder) {
  if (!rpc_) rpc_ = std::make_shared<HandlerRPC>(*this);
  api::handler::RegisterHandlerServer(builder, *rpc_);
  return {};
}

void HandlerRPC::Check(const rpc::server::CallContext& ctx, std::function<void()> next,
                       std::function<void(Error)> fail) {
  component::Component* c = handler_.component_;
  // A call that comes before Init finds component_ still null.
  if (c == nullptr) return fail(errors::NewErrUnavailable("Handler not started"));
  c->ValidateNetworkContext(
      ctx.Incoming(), [this, c, next = std::move(next),
                       fail = std::move(fail)](Result<component::Component::AnnouncementPtr> r) {
        if (!r.ok()) return fail(r.error());
        if ((*r)->ServiceName == kBroker) return next();
        // A timer holds back the refusal, so no worker waits out the second. A closed tracker
        // answers at once with the shutdown error, so that the call does not stay open.
        handler_.tracker_.After(
            c->Timers(), kRefusalPause,
            [fail] { fail(errors::NewErrPermissionDenied("Caller is not a broker")); },
            [fail] { fail(utils::ShuttingDown()); });
      });
}

void HandlerRPC::ActivationChallenge(rpc::server::CallContext& ctx,
                                     const ActivationChallengeRequest& request,
                                     rpc::server::Responder<ActivationChallengeResponse> r) {
  // request is only a reference and the check may end after this method returned, so the callbacks
  // own a copy; behind a shared_ptr it can be moved from inside a const lambda.
  auto req = std::make_shared<ActivationChallengeRequest>(request);
  Check(
      ctx,
      [this, req, r] {
        handler_.HandleActivationChallenge(
            std::move(*req), [r](Result<ActivationChallengeResponse> res) { r.Finish(res); });
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

void HandlerRPC::Activate(rpc::server::CallContext& ctx,
                          const DeduplicatedDeviceActivationRequest& request,
                          rpc::server::Responder<DeviceActivationResponse> r) {
  auto req = std::make_shared<DeduplicatedDeviceActivationRequest>(request);
  Check(
      ctx,
      [this, req, r] {
        // After the check, so a caller that is not a broker hears permission denied even for a
        // malformed request.
        if (Status v = api::broker::Validate(*req); !v.ok()) {
          return r.Finish(errors::Wrap(v.error(), "Invalid Activation Request"));
        }
        handler_.HandleActivation(std::move(*req),
                                  [r](Result<DeviceActivationResponse> res) { r.Finish(res); });
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

}  // namespace crv::core::handler
