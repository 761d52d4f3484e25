#pragma once

// What the runtime tells a server link and an implementation about the call being served: the
// framework's context (incoming metadata, peer, transport), the service and method it reached and
// the implementation registered for it. It lives as long as the call: for a unary call until it
// is answered, for a stream until the stream has ended.

#include <grpcpp/server_context.h>

#include <string>
#include <string_view>

#include "api/runtime/service_info.h"
#include "grpc/crvctx/context.h"

namespace crv::rpc::server {

namespace crvctx = ::crv::rpc::crvctx;
// The caller's side of a call: its outgoing metadata travels with the call.
using Context = crvctx::Context;

class CallContext {
 public:
  CallContext(::grpc::CallbackServerContext* grpc, const api::runtime::ServiceInfo& service,
              const api::runtime::MethodInfo& method, const void* implementation)
      : grpc_(grpc), service_(&service), method_(&method), implementation_(implementation) {}

  ::grpc::CallbackServerContext& grpc() const { return *grpc_; }
  const api::runtime::ServiceInfo& service() const { return *service_; }
  // Its path ("/broker.Broker/Associate") and streaming kinds.
  const api::runtime::MethodInfo& method() const { return *method_; }
  std::string_view path() const { return method_->path; }
  // The object registered for the service; links compare it, they do not call it.
  const void* implementation() const { return implementation_; }

  // The peer's address as the framework gives it ("ipv4:127.0.0.1:40000").
  std::string peer() const { return grpc_->peer(); }
  // Whether the call came over TLS.
  bool tls() const;
  // The incoming metadata, as a context that calls made on the call's behalf start from.
  Context Incoming() const { return Context::FromServerContext(*grpc_); }
  bool cancelled() const { return grpc_->IsCancelled(); }

 private:
  ::grpc::CallbackServerContext* grpc_;
  const api::runtime::ServiceInfo* service_;
  const api::runtime::MethodInfo* method_;
  const void* implementation_;
};

}  // namespace crv::rpc::server
