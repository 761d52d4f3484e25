// The server wrapper: registration checks, stopping with open streams, and streams that hold no
// thread.

#include "grpc/server/server_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "grpc/server/rpc_test_util.h"
#include "testing/taken_port.h"

namespace crv::rpc::server {
namespace {

using namespace testing;  // NOLINT
using ::crv::rpctest::ItemsClient;
namespace errors = ::crv::utils::errors;

TEST(ServerBuilderTest, EveryMethodNeedsAHandler) {
  Items items;
  ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials());
  b.AddService(::crv::rpctest::kItemsService, &items)
      .AddUnary<Item, Item>(0, [](CallContext&, const Item&, Responder<Item>) {});
  auto s = b.BuildAndStart();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "rpc: method /rpctest.Items/Put has no handler");

  ServerBuilder full;
  full.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials());
  ::crv::rpctest::RegisterItemsServer(full, items);
  auto server = full.BuildAndStart();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_EQ((*server)->services().size(), 1u);
  EXPECT_EQ((*server)->services()[0], &::crv::rpctest::kItemsService);
}

Result<std::unique_ptr<Server>> Serve(Items& items, int port, int* selected = nullptr) {
  ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::InsecureServerCredentials(),
                     selected);
  ::crv::rpctest::RegisterItemsServer(b, items);
  return b.BuildAndStart();
}

// A second instance on a port, ours or another program's that allows sharing it, must fail to
// start rather than take part of the first one's connections.
TEST(ServerBuilderTest, APortInUseIsNotShared) {
  Items items;
  int port = 0;
  auto first = Serve(items, 0, &port);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(Serve(items, port).ok());
  first->reset();

  ::crv::test::TakenPort shared(true);
  EXPECT_FALSE(Serve(items, shared.port()).ok());
}

// Opens n Echo streams whose server side waits for a message and whose client side waits for an
// answer; neither comes.
struct OpenStreams {
  OpenStreams(Items& items, const Served& served, int n, int channels) {
    items.echo = [this](::crv::rpctest::Items_EchoServer s) {
      s.OnEnded([this](const Error& e) {
        std::lock_guard l(mu);
        server_ends.push_back(e);
      });
      s.Recv([](Result<Item>) {});
      std::lock_guard l(mu);
      server.push_back(std::move(s));
    };
    for (int c = 0; c < channels; ++c) {
      ::grpc::ChannelArguments args;
      args.SetInt("crv.test.channel", c);  // a connection of its own
      clients.emplace_back(Connection(served.Channel(args)));
    }
    for (int i = 0; i < n; ++i) {
      auto s = clients[i % channels].Echo(Context(), CallOptions{});
      EXPECT_TRUE(s.ok());
      if (!s.ok()) return;
      s->Recv([this](Result<Item> r) {
        std::lock_guard l(mu);
        client_ends.push_back(r.error());
      });
      streams.push_back(std::move(*s));
    }
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return static_cast<int>(server.size()) == n;
    }));
  }
  std::size_t Ended() {
    std::lock_guard l(mu);
    return client_ends.size();
  }

  std::mutex mu;
  std::vector<ItemsClient> clients;
  std::vector<::crv::rpctest::Items_EchoClient> streams;
  std::vector<::crv::rpctest::Items_EchoServer> server;
  std::vector<Error> server_ends, client_ends;
};

TEST(ServerBuilderTest, AServerWithOpenStreamsStopsWithinItsDeadline) {
  Items items;
  Served served(items);
  OpenStreams open(items, served, 100, 4);
  const auto grace = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  served.server->Shutdown(In(grace));
  const auto took = std::chrono::steady_clock::now() - start;
  // It waited for the streams to end of themselves, then cancelled them.
  EXPECT_GE(took, grace - std::chrono::milliseconds(50));
  EXPECT_LT(took, grace + std::chrono::seconds(2));
  {
    std::lock_guard l(open.mu);
    ASSERT_EQ(open.server_ends.size(), 100u);
    for (const auto& e : open.server_ends) EXPECT_TRUE(e.Is(errors::Type::kCanceled));
  }
  EXPECT_TRUE(Eventually([&] { return open.Ended() == 100; }));
  std::lock_guard l(open.mu);
  for (const auto& e : open.client_ends) EXPECT_TRUE(e.Is(errors::Type::kStatus));
}

TEST(ServerBuilderTest, OpenStreamsHoldNoThreads) {
  Items items;
  Served served(items);
  // A few streams first, so that the framework's own threads are all up.
  OpenStreams warm(items, served, 20, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int before = ThreadCount();
  OpenStreams open(items, served, 1000, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int after = ThreadCount();
  EXPECT_LE(after, before + 4) << before << " threads with 20 streams, " << after << " with 1,020";
  for (auto& s : open.streams) s.Cancel();
  for (auto& s : warm.streams) s.Cancel();
  EXPECT_TRUE(Eventually([&] { return open.Ended() == 1000 && warm.Ended() == 20; }));
  served.server.reset();  // before the streams' records go
}

}  // namespace
}  // namespace crv::rpc::server
