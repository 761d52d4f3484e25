/*
 * Puts the handler's management services on a gRPC server and answers the status call. A status
 * request goes to a worker, which checks the caller's token, then the scope for this handler, and
 * only then reads the meters.
 */
#include "core/handler/status.h"

#include "api/stats/messages.h"
#include "core/handler/manager.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;

// The status service is added before the start check, so it is on the builder even when this
// returns an error.
Status Handler::RegisterManager(rpc::server::ServerBuilder& builder) {
  if (!manager_rpc_) manager_rpc_ = std::make_unique<ManagerRPC>(*this);
  api::handler::RegisterHandlerManagerServer(builder, *manager_rpc_);
  // "handler.ApplicationManager" and "lorawan.DevAddrManager" call the broker.
  if (component_ == nullptr || !broker_conn_) return errors::NewErrInternal("Handler not started");
  if (!manager_) manager_ = std::make_shared<Manager>(*this, manager_options_);
  manager_->Register(builder);
  return {};
}

api::handler::Status Handler::GetStatus() {
  api::handler::Status st;
  if (!meters_) return st;
  api::stats::FillCommon(st, *meters_);
  return st;
}

void Handler::ManagerRPC::GetStatus(rpc::server::CallContext& ctx,
                                    const api::handler::StatusRequest&,
                                    rpc::server::Responder<api::handler::Status> r) {
  component::Component* c = handler_.component_;
  if (c == nullptr) return r.Finish(errors::NewErrUnavailable("Handler not started"));
  // The job holds its own copies of the incoming metadata and the responder, so it needs nothing
  // of ctx later and r can still report a refused submission below.
  Status s = handler_.tracker_.Submit(c->Workers(), [this, c, in = ctx.Incoming(), r] {
    Result<account::claims::Claims> claims = c->ValidateCRVAuthContext(in);
    if (!claims.ok()) return r.Finish(errors::Wrap(claims.error(), "No access"));
    const std::string& id = c->Identity().ID;
    if (!account::claims::HasScope(&*claims, "components:" + id)) {
      return r.Finish(errors::NewErrPermissionDenied("Claims do not grant access to " + id));
    }
    r.Finish(handler_.GetStatus());
  });
  if (!s.ok()) r.Finish(s.error());
}

}  // namespace crv::core::handler
