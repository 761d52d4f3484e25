#pragma once

// What the runtime tells a server link and an implementation about the call being served: the
// framework's context (incoming metadata, peer, transport), the service and method it reached and
// the implementation registered for it. It lives as long as the call: for a unary call until it
// is answered, for a stream until the stream has ended.

#include <grpcpp/server_context.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/runtime/service_info.h"
#include "grpc/crvctx/context.h"

namespace crv::rpc::server {

namespace crvctx = ::crv::rpc::crvctx;
// The caller's side of a call: its outgoing metadata travels with the call.
using Context = crvctx::Context;

// Safe to use after the call ended, from any thread: the peer, the transport, the incoming
// metadata and whether it was cancelled are then answered from what the runtime kept as the call
// ended. grpc() alone is the framework's context and is valid only while the call runs.
class CallContext {
 public:
  CallContext(::grpc::CallbackServerContext* grpc, const api::runtime::ServiceInfo& service,
              const api::runtime::MethodInfo& method, const void* implementation)
      : grpc_(grpc), service_(&service), method_(&method), implementation_(implementation) {}
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Only while the call runs: in the links and the implementation, until a unary call is
  // answered or a stream has ended.
  ::grpc::CallbackServerContext& grpc() const { return *grpc_; }
  const api::runtime::ServiceInfo& service() const { return *service_; }
  // Its path ("/broker.Broker/Associate") and streaming kinds.
  const api::runtime::MethodInfo& method() const { return *method_; }
  std::string_view path() const { return method_->path; }
  // The object registered for the service; links compare it, they do not call it.
  const void* implementation() const { return implementation_; }

  // The peer's address as the framework gives it ("ipv4:127.0.0.1:40000"); after the end, empty
  // unless it was asked for before or the framework still knew it.
  std::string peer() const;
  // Whether the call came over TLS.
  bool tls() const;
  // The incoming metadata, as a context that calls made on the call's behalf start from.
  Context Incoming() const;
  bool cancelled() const;

  // The runtime, as the framework lets go of the call: keeps what is asked for afterwards.
  void End();

 private:
  bool TLSLocked() const;
  const Context& IncomingLocked() const;

  ::grpc::CallbackServerContext* const grpc_;
  const api::runtime::ServiceInfo* service_;
  const api::runtime::MethodInfo* method_;
  const void* implementation_;
  mutable std::mutex mu_;
  bool ended_ = false;
  bool cancelled_ = false;
  bool tls_ = false;
  // Made once, at the first ask or at the end.
  mutable std::string peer_;
  mutable std::optional<Context> incoming_;
};

}  // namespace crv::rpc::server
