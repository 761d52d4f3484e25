/*
 * Answers questions about a served call from the framework's context while it runs, and from kept
 * copies afterwards. End fills those copies under the mutex the getters take and sets ended_ last,
 * so a getter sees either the live call or the complete copy. After that grpc_ is not read again.
 */
#include "grpc/server/call_context.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

namespace crv::rpc::server {

bool CallContext::TLSLocked() const {
  const auto auth = grpc_->auth_context();
  if (!auth) return false;
  for (const auto& v : auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME)) {
    if (v == GRPC_SSL_TRANSPORT_SECURITY_TYPE) return true;
  }
  return false;
}

// Needs mu_ held. The first call converts the metadata, later ones return the same object.
const Context& CallContext::IncomingLocked() const {
  if (!incoming_) incoming_ = Context::FromServerContext(*grpc_);
  return *incoming_;
}

std::string CallContext::peer() const {
  std::lock_guard l(mu_);
  if (!ended_ && peer_.empty()) peer_ = grpc_->peer();
  return peer_;
}

bool CallContext::tls() const {
  std::lock_guard l(mu_);
  return ended_ ? tls_ : TLSLocked();
}

Context CallContext::Incoming() const {
  std::lock_guard l(mu_);
  return IncomingLocked();  // after the end, made already
}

bool CallContext::cancelled() const {
  std::lock_guard l(mu_);
  return ended_ ? cancelled_ : grpc_->IsCancelled();
}

void CallContext::End() {
  std::lock_guard l(mu_);
  if (ended_) return;
  IncomingLocked();
  if (peer_.empty()) peer_ = grpc_->peer();  // the framework may have forgotten it by now
  tls_ = TLSLocked();
  cancelled_ = grpc_->IsCancelled();
  ended_ = true;
}

}  // namespace crv::rpc::server
