// Calls whose chains are not wired yet; each answers "not implemented" until its file lands.

#include "core/handler/handler.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;

Status Handler::RegisterRPC(rpc::server::ServerBuilder&) { return {}; }


void Handler::HandleActivationChallenge(
    api::broker::ActivationChallengeRequest,
    std::function<void(Result<api::broker::ActivationChallengeResponse>)> done) {
  done(errors::NewErrInternal("joins not handled yet"));
}


void Handler::HandleActivation(
    api::broker::DeduplicatedDeviceActivationRequest,
    std::function<void(Result<api::handler::DeviceActivationResponse>)> done) {
  done(errors::NewErrInternal("joins not handled yet"));
}

}  // namespace crv::core::handler
