#pragma once

// "handler.Handler": the broker's join challenge and join. Only a component announced as a
// broker may call them: any other announced caller could have MICs computed under any device's
// AppKey and burn DevNonces. A caller of another kind is refused a second later, as the broker
// refuses wrong roles, before any device is read.

#include <functional>

#include "api/handler/handler.crv.grpc.h"
#include "core/handler/handler.h"

namespace crv::core::handler {

class HandlerRPC final : public api::handler::HandlerServer {
 public:
  explicit HandlerRPC(Handler& handler) : handler_(handler) {}

  void ActivationChallenge(
      rpc::server::CallContext& ctx, const api::broker::ActivationChallengeRequest& request,
      rpc::server::Responder<api::broker::ActivationChallengeResponse> responder) override;
  void Activate(rpc::server::CallContext& ctx,
                const api::broker::DeduplicatedDeviceActivationRequest& request,
                rpc::server::Responder<api::handler::DeviceActivationResponse> responder) override;

 private:
  // next once the caller proved to be a broker; fail with why not.
  void Check(const rpc::server::CallContext& ctx, std::function<void()> next,
             std::function<void(Error)> fail);

  Handler& handler_;
};

}  // namespace crv::core::handler
