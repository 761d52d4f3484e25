// Calls whose chains are not wired yet; each answers "not implemented" until its file lands.

#include "core/handler/handler.h"
#include "core/handler/manager.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;

Status Handler::RegisterManager(rpc::server::ServerBuilder& builder) {
  // "handler.ApplicationManager" and "lorawan.DevAddrManager".
  if (component_ == nullptr || !broker_conn_) return errors::NewErrInternal("Handler not started");
  if (!manager_) manager_ = std::make_shared<Manager>(*this, manager_options_);
  manager_->Register(builder);
  return {};
}


void Handler::HandleUplink(api::broker::DeduplicatedUplinkMessage, std::function<void(Status)> done) {
  done(errors::NewErrInternal("uplinks not handled yet"));
}


Status Handler::EnqueueDownlink(types::DownlinkMessage) {
  return errors::NewErrInternal("downlinks not handled yet");
}

}  // namespace crv::core::handler
