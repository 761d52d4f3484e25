#pragma once

// A server of generated services on a loopback port of its own, and what the tests of service
// code ask of it: connections, and whether its health service calls a service SERVING.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/health/health.crv.grpc.h"
#include "grpc/server/service.h"

namespace crv::test {

class Loopback {
 public:
  // add registers the services (the generated Register functions); links go in the order given.
  explicit Loopback(const std::function<void(rpc::server::ServerBuilder&)>& add,
                    const rpc::server::ServerChains& links = {});
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Empty when the server did not start.
  const std::string& error() const { return error_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  rpc::server::Server& server() { return *server_; }
  std::shared_ptr<::grpc::Channel> Channel() const;
  rpc::server::Connection Connect(rpc::server::ClientChains chains = {}) const;

  // The health service's answer for the service ("" is the server), through the health client.
  Result<rpc::health::HealthCheckResponse_ServingStatus> Health(std::string_view service) const;

 private:
  int port_ = 0;
  std::string error_;
  std::unique_ptr<rpc::server::Server> server_;
};

// A deadline of d from now, for the calls of a test.
rpc::server::CallOptions Within(std::chrono::milliseconds d = std::chrono::seconds(10));

}  // namespace crv::test

namespace crv::test {

// Reads a stream to its end: each(m) per message in order, then end(err) with the read error that
// ended it (kEOF when the peer's side is over). Stream is a handle with Recv(fn).
template <class Msg, class Stream>
void RecvAll(const Stream& s, std::function<void(Msg)> each,
             std::function<void(const Error&)> end) {
  auto next = std::make_shared<std::function<void(Result<Msg>)>>();
  // The stream holds a copy of *next while it waits; clearing *next at the end breaks the cycle.
  *next = [s, next, each = std::move(each), end = std::move(end)](Result<Msg> r) {
    if (!r.ok()) {
      end(r.error());
      *next = nullptr;
      return;
    }
    each(std::move(*r));
    s.Recv(*next);
  };
  s.Recv(*next);
}

}  // namespace crv::test

namespace crv::test {

// The method paths an implementation was called with, in order, for implementations whose
// methods all do the same.
class SeenPaths {
 public:
  void Saw(const rpc::server::CallContext& call) {
    std::lock_guard l(mu_);
    paths_.emplace_back(call.path());
  }
  std::vector<std::string> paths() const {
    std::lock_guard l(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace crv::test

namespace crv::test {

// Runs each call in turn, calls[i] calling method i of the service: each must succeed and reach
// the implementation with that method's path, so a method registered or called under another's
// index fails.
void ExpectEachReachesItsMethod(const api::runtime::ServiceInfo& service,
                                const std::vector<std::function<Error()>>& calls,
                                const SeenPaths& seen);

}  // namespace crv::test

// A unary method that notes its call in the member `seen` (a SeenPaths*) and answers Resp{}.
#define CRV_TEST_NOTED_UNARY(M, Req, Resp)                                                        \
  void M(::crv::rpc::server::CallContext& ctx, const Req&, ::crv::rpc::server::Responder<Resp> r) \
      override {                                                                                  \
    seen->Saw(ctx);                                                                               \
    r.Finish(Resp{});                                                                             \
  }
