/*
 * Runs the services a test registers on a real gRPC server bound to loopback, and opens insecure
 * channels to it. The constructor records a failed start in error_ instead of throwing, so callers
 * check error() before they use the server.
 */
#include "testing/rpc/loopback.h"

#include <gtest/gtest.h>

namespace crv::test {

Loopback::Loopback(const std::function<void(rpc::server::ServerBuilder&)>& add,
                   const rpc::server::ServerChains& links) {
  rpc::server::ServerBuilder b;
  // Port 0 lets the system pick a free port, which gRPC stores in port_ during BuildAndStart.
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
  for (const auto& l : links.unary) b.AddUnaryLink(l);
  for (const auto& l : links.stream) b.AddStreamLink(l);
  add(b);
  auto built = b.BuildAndStart();
  if (built.ok()) {
    server_ = std::move(*built);
  } else {
    error_ = built.error().message();
  }
}

Loopback::~Loopback() {
  // Calls still running after one second are cancelled, so a hung call cannot block the end of a
  // test.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

std::shared_ptr<::grpc::Channel> Loopback::Channel() const {
  return ::grpc::CreateChannel(target(), ::grpc::InsecureChannelCredentials());
}

rpc::server::Connection Loopback::Connect(rpc::server::ClientChains chains) const {
  return rpc::server::Connection(Channel(), std::move(chains));
}

Result<rpc::health::HealthCheckResponse_ServingStatus> Loopback::Health(
    std::string_view service) const {
  rpc::health::HealthClient client(Connect());
  rpc::health::HealthCheckRequest req;
  req.Service = std::string(service);
  CRV_ASSIGN_OR_RETURN(auto resp, client.Check(rpc::server::Context(), req, Within()));
  return resp.Status;
}

rpc::server::CallOptions Within(std::chrono::milliseconds d) {
  rpc::server::CallOptions o;
  o.deadline = std::chrono::system_clock::now() + d;
  return o;
}

void ExpectEachReachesItsMethod(const api::runtime::ServiceInfo& service,
                                const std::vector<std::function<Error()>>& calls,
                                const SeenPaths& seen) {
  ASSERT_EQ(calls.size(), service.methods.size()) << service.name;
  // Counting from here lets seen hold earlier paths: with 2 already noted, the first call must
  // bring the total to 3.
  const std::size_t before = seen.paths().size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string_view path = service.methods[i].path;
    Error err = calls[i]();
    EXPECT_FALSE(err) << path << ": " << err.message();
    auto paths = seen.paths();
    // A call that reached no method, or reached two, stops the loop, as later counts would be off
    // as well.
    ASSERT_EQ(paths.size(), before + i + 1) << path;
    EXPECT_EQ(paths.back(), path);
  }
}

}  // namespace crv::test
