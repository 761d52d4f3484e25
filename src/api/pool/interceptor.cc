#include "api/pool/interceptor.h"

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>

#include <utility>

namespace crv::api::pool {

namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;

class Interceptor final : public grpc::experimental::Interceptor {
 public:
  Interceptor(ClientRpcInfo* info, const rpc::crvctx::Context* ctx,
              std::optional<std::chrono::milliseconds> timeout)
      : info_(info), ctx_(ctx), timeout_(timeout) {}

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::multimap<std::string, std::string>* md = methods->GetSendInitialMetadata();
      if (md->empty()) {
        for (const auto& [key, values] : ctx_->outgoing()) {
          for (const auto& v : values) md->emplace(key, v);
        }
      }
      if (timeout_ && info_->type() == ClientRpcInfo::Type::UNARY) ArmDeadline();
    }
    if (alarm_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      alarm_->Cancel();
    }
    methods->Proceed();
  }

 private:
  // The framework takes a call's deadline only as the call is created, before any interceptor
  // runs: a missing one is made up here by cancelling the call when it would have passed.
  void ArmDeadline() {
    grpc::ClientContext* cc = info_->client_context();
    if (cc->deadline() != std::chrono::system_clock::time_point::max()) return;
    grpc_call* call = cc->c_call();
    if (call == nullptr) return;
    // The alarm may fire after the call's context is gone: it holds the call itself.
    grpc_call_ref(call);
    alarm_.emplace().Set(std::chrono::system_clock::now() + *timeout_, [call](bool fired) {
      if (fired) {
        grpc_call_cancel_with_status(call, GRPC_STATUS_DEADLINE_EXCEEDED, "Deadline Exceeded",
                                     nullptr);
      }
      grpc_call_unref(call);
    });
  }

  ClientRpcInfo* const info_;
  const rpc::crvctx::Context* const ctx_;
  const std::optional<std::chrono::milliseconds> timeout_;
  std::optional<grpc::Alarm> alarm_;  // only for the calls it guards: each one allocates
};

class Factory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  Factory(rpc::crvctx::Context ctx, std::optional<std::chrono::milliseconds> timeout)
      : ctx_(std::move(ctx)), timeout_(timeout) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    return new Interceptor(info, &ctx_, timeout_);
  }

 private:
  const rpc::crvctx::Context ctx_;
  const std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewInterceptorFactory(
    rpc::crvctx::Context ctx, std::optional<std::chrono::milliseconds> unary_timeout) {
  return std::make_unique<Factory>(std::move(ctx), unary_timeout);
}

}  // namespace crv::api::pool
