/*
 * Checks over real local connections that the network server client uses its connections in turn.
 * A small server notes the peer address of a devices lookup, and as a client connection has its
 * own local port, that address tells which connection carried the call. The test compares the
 * noted addresses after six lookups on three connections.
 */
#include "core/broker/network_server.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/networkserver/networkserver.crv.grpc.h"
#include "api/pool/pool.h"
#include "grpc/server/rpc_test_util.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {
namespace {

using namespace std::chrono_literals;

// The initializer registers the environment before main runs the tests, and the test framework
// owns it from then on.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

// A network server that answers every devices lookup empty and notes where it came from.
class PeerNS final : public api::networkserver::NetworkServerServer {
 public:
  PeerNS() {
    rpc::server::ServerBuilder b;
    // Port 0 lets the system choose a free port, which is written to port_ once the server has
    // started; target() is of use only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    api::networkserver::RegisterNetworkServerServer(b, *this);
    auto built = b.BuildAndStart();
    EXPECT_TRUE(built.ok());
    // If the start fails, server_ stays null and the destructor has nothing to shut down.
    if (built.ok()) server_ = std::move(*built);
  }
  ~PeerNS() override {
    // A deadline of now gives calls still open no time to finish, so the end of the test does not
    // wait for them.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as server threads may still be adding entries.
  std::vector<std::string> peers() {
    std::lock_guard l(mu_);
    return peers_;
  }

  void GetDevices(rpc::server::CallContext& ctx, const api::networkserver::DevicesRequest&,
                  rpc::server::Responder<api::networkserver::DevicesResponse> r) override {
    {
      // The peer is noted before the answer goes out, so a client that has its answer can count on
      // finding the entry. The block ends the lock before Finish.
      std::lock_guard l(mu_);
      peers_.push_back(ctx.peer());
    }
    r.Finish(api::networkserver::DevicesResponse{});
  }
  // The remaining calls answer with an error, so a lookup sent to the wrong method would fail the
  // test.
  void PrepareActivation(
      rpc::server::CallContext&, const broker_api::DeduplicatedDeviceActivationRequest&,
      rpc::server::Responder<broker_api::DeduplicatedDeviceActivationRequest> r) override {
    r.Finish(utils::errors::NewErrInternal("not here"));
  }
  void Activate(rpc::server::CallContext&, const api::handler::DeviceActivationResponse&,
                rpc::server::Responder<api::handler::DeviceActivationResponse> r) override {
    r.Finish(utils::errors::NewErrInternal("not here"));
  }
  void Uplink(rpc::server::CallContext&, const broker_api::DeduplicatedUplinkMessage&,
              rpc::server::Responder<broker_api::DeduplicatedUplinkMessage> r) override {
    r.Finish(utils::errors::NewErrInternal("not here"));
  }
  void Downlink(rpc::server::CallContext&, const broker_api::DownlinkMessage&,
                rpc::server::Responder<broker_api::DownlinkMessage> r) override {
    r.Finish(utils::errors::NewErrInternal("not here"));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> peers_;
  int port_ = 0;
  std::unique_ptr<rpc::server::Server> server_;
};

// The calls of the roads take the broker's connections in turn, so that no one connection
// carries them all.
TEST(NetworkServerClientTest, CallsTakeTheConnectionsInTurn) {
  // Declared first and therefore destroyed last, after the client, the connections and the pool
  // that use it.
  PeerNS ns;
  api::pool::Pool pool(rpc::crvctx::Context(), api::pool::DefaultDialOptions());
  std::vector<rpc::server::Connection> conns;
  // The target is the same for all three dials; the lane number is what makes the pool give
  // separate connections.
  for (std::size_t lane = 0; lane < 3; ++lane) {
    auto c = pool.DialInsecure(ns.target(), lane);
    ASSERT_TRUE(c.ok()) << c.error().message();
    conns.push_back(*c);
  }
  auto client = NewNetworkServerClient(conns, [] { return rpc::crvctx::Context(); });
  // One call at a time: the next starts after the last has answered, so the order in peers is the
  // order of the calls.
  for (int i = 0; i < 6; ++i) {
    std::promise<Status> done;
    CallOptions o;
    // get() below has no time limit of its own; the deadline ends a call that gets no answer.
    o.deadline = std::chrono::system_clock::now() + 10s;
    client->GetDevices({}, o, [&](Result<api::networkserver::DevicesResponse> r) {
      done.set_value(r.ok() ? Status() : Status(r.error()));
    });
    Status s = done.get_future().get();
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  const std::vector<std::string> peers = ns.peers();
  ASSERT_EQ(peers.size(), 6u);
  // Three different addresses show that all the connections were used, and equal ones three places
  // apart, such as 0 and 3, show that the turn repeats in the same order.
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(peers[i], peers[i + 3]) << i;
}

}  // namespace
}  // namespace crv::core::broker
