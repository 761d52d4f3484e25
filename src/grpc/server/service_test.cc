// The service code's shape end to end, on loopback: one method of each kind of the test service
// through its server interface, registration and client, and the health service beside it.

#include "grpc/server/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "grpc/health/health.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"

namespace crv::rpc::server {
namespace {

using namespace testing;  // NOLINT
using ::crv::rpctest::ItemsClient;

// For the whole test program (rpc_test_util.h says why).
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new KeepCallbackQueue);

// Each handler changes what it gets (N plus one, N times ten) or answers after reading, so the
// checks can tell a real pass through the server from a message merely handed back.
TEST(ServiceTest, OneMethodOfEachKind) {
  Items items;
  items.get = [](CallContext& ctx, const Item& req, Responder<Item> r) {
    EXPECT_EQ(ctx.path(), "/rpctest.Items/Get");
    r.Finish(MakeItem(req.AppID + "!", req.N + 1));
  };
  std::vector<std::uint32_t> put_seen;
  // next is captured by the very function it holds; that cycle keeps the function alive between
  // receives, and clearing it at the end of the stream lets it and its stream handle go.
  items.put = [&put_seen](::crv::rpctest::Items_PutServer s) {
    // Reads to the end of the client's side, then answers.
    auto next = std::make_shared<std::function<void(Result<Item>)>>();
    *next = [s, next, &put_seen](Result<Item> r) {
      if (!r.ok()) {
        EXPECT_TRUE(r.error().Is(utils::errors::Type::kEOF)) << r.error().message();
        // The end of the client's side arrives as a kEOF error, and the one answer may go out only
        // after it.
        s.SendAndClose(Empty{});
        *next = nullptr;
        return;
      }
      put_seen.push_back(r->N);
      // The next receive is asked for after the push, so put_seen grows in arrival order with one
      // callback at a time touching it.
      s.Recv(*next);
    };
    s.Recv(*next);
  };
  items.watch = [](const Item& req, ::crv::rpctest::Items_WatchServer s) {
    // A request with N = 3 gives messages numbered 0, 1 and 2. A failed ASSERT_TRUE leaves this
    // lambda, not the test.
    for (std::uint32_t i = 0; i < req.N; ++i) ASSERT_TRUE(s.Send(MakeItem(req.AppID, i)).ok());
    s.Finish();
  };
  items.echo = [](::crv::rpctest::Items_EchoServer s) {
    auto next = std::make_shared<std::function<void(Result<Item>)>>();
    *next = [s, next](Result<Item> r) {
      if (!r.ok()) {
        s.Finish();
        *next = nullptr;
        return;
      }
      r->N *= 10;
      ASSERT_TRUE(s.Send(*r).ok());
      s.Recv(*next);
    };
    s.Recv(*next);
  };
  // Declared after items and put_seen, so it is destroyed before them.
  Served served(items);
  ItemsClient client(served.Connect());

  // Unary, blocking and callback forms.
  auto got = client.Get(Context(), MakeItem("app", 1), Within());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, MakeItem("app!", 2));
  std::promise<Result<Item>> p;
  client.Get(
      Context(), MakeItem("cb", 5), [&p](Result<Item> r) { p.set_value(std::move(r)); }, Within());
  // Waiting here also keeps p alive until the callback has set it.
  auto cb = p.get_future().get();
  ASSERT_TRUE(cb.ok());
  EXPECT_EQ(cb->N, 6u);

  // Client stream.
  auto put = client.Put(Context(), Within());
  ASSERT_TRUE(put.ok());
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(put->SendAndWait(MakeItem("p", i)).ok());
  auto answer = put->CloseAndRecv();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  // Read without a lock: the handler answers after its last push, and the answer has already
  // arrived.
  EXPECT_EQ(put_seen, (std::vector<std::uint32_t>{1, 2, 3}));

  // Server stream: every message, then the end.
  auto watch = client.Watch(Context(), MakeItem("w", 3), Within());
  ASSERT_TRUE(watch.ok());
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto m = watch->Recv();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, MakeItem("w", i));
  }
  // The end is an error of kind kEOF on the fourth receive, not an empty message.
  auto end = watch->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(utils::errors::Type::kEOF));

  // Bidirectional stream.
  auto echo = client.Echo(Context(), Within());
  ASSERT_TRUE(echo.ok());
  // Send and receive alternate, so each reply belongs to the message just sent: 2 comes back as
  // 20.
  for (std::uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(echo->SendAndWait(MakeItem("e", i)).ok());
    auto m = echo->Recv();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->N, i * 10);
  }
  echo->CloseSend();
  EXPECT_TRUE(echo->Recv().error().Is(utils::errors::Type::kEOF));
  // Get ran twice (blocking and callback), Put, Watch and Echo once each.
  EXPECT_EQ(items.calls.load(), 5);
}

TEST(ServiceTest, HealthSaysServing) {
  Items items;
  Served served(items);
  health::HealthClient client(served.Connect());
  using Status = health::HealthCheckResponse_ServingStatus;
  for (const char* service : {"", "rpctest.Items"}) {
    health::HealthCheckRequest req;
    req.Service = service;
    auto r = client.Check(Context(), req, Within());
    ASSERT_TRUE(r.ok()) << service << ": " << r.error().message();
    EXPECT_EQ(r->Status, Status::SERVING) << service;
  }
  health::HealthCheckRequest unknown;
  unknown.Service = "rpctest.Nothing";
  auto r = client.Check(Context(), unknown, Within());
  // A name the server does not know fails the call itself; it is not reported as a serving status.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status_code(), utils::errors::Code::kNotFound);  // NOT_FOUND

  // Watch hears the current status at once, and the change when the server stops.
  health::HealthCheckRequest all;
  auto watch = client.Watch(Context(), all, Within());
  ASSERT_TRUE(watch.ok());
  auto first = watch->Recv();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Status, Status::SERVING);
  // Shutdown runs on a thread of its own so that this one can wait in Recv while the server stops.
  std::thread stop([&served] { served.server->Shutdown(In(std::chrono::milliseconds(200))); });
  auto next = watch->Recv();
  // The stop may end the stream before the change is delivered, so a failed receive is accepted
  // too.
  if (next.ok()) {
    EXPECT_EQ(next->Status, Status::NOT_SERVING);
  }
  // The thread uses served by reference, and destroying a thread that was not joined ends the
  // process.
  stop.join();
}

}  // namespace
}  // namespace crv::rpc::server
