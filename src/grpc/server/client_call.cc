/*
 * Lets one cancellation reach several calls, and puts a call's settings on the framework's
 * context. Cancel and OnCancel decide under one mutex, so a function registered while Cancel runs
 * is called by exactly one of them.
 */
#include "grpc/server/client_call.h"

namespace crv::rpc::server {

void CallCancel::Cancel() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    fns.swap(fns_);
  }
  // Outside the lock, because a function may call back into this object.
  for (auto& fn : fns) fn();
}

bool CallCancel::cancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

void CallCancel::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!cancelled_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Status ClientCall::Prepare(::grpc::ClientContext& ctx) const {
  CRV_RETURN_IF_ERROR(context_.AttachTo(&ctx));
  if (options_.deadline) ctx.set_deadline(*options_.deadline);
  if (options_.wait_for_ready) ctx.set_wait_for_ready(true);
  if (options_.credentials) ctx.set_credentials(options_.credentials);
  if (options_.setup) options_.setup(ctx);
  return Status();
}

}  // namespace crv::rpc::server
