#pragma once

// "handler.HandlerManager": the handler's status for operators holding a token with the scope
// "components:" and the handler's ID. The token check may fetch an account server's key, so it
// runs on the worker pool.

#include <functional>

#include "account/claims/claims.h"
#include "api/handler/handler.crv.grpc.h"
#include "core/handler/handler.h"

namespace crv::core::handler {

class Handler::ManagerRPC final : public api::handler::HandlerManagerServer {
 public:
  explicit ManagerRPC(Handler& handler) : handler_(handler) {}

  void GetStatus(rpc::server::CallContext& ctx, const api::handler::StatusRequest& req,
                 rpc::server::Responder<api::handler::Status> r) override;

 private:
  Handler& handler_;
};

}  // namespace crv::core::handler
