// The router's generated service code on loopback: every method through the generated client,
// the gateway streams' first message, early ends and parallel subscriptions, and the unary chain.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "api/router/router.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::router {
namespace {

namespace errors = ::crv::utils::errors;
using ::crv::rpc::server::CallContext;
using ::crv::rpc::server::Context;
using ::crv::rpc::server::Responder;
using ::crv::rpc::server::testing::Eventually;
using ::crv::test::Loopback;
using ::crv::test::RecvAll;
using ::crv::test::Within;
using Empty = ::crv::api::runtime::Empty;

// Initialising this pointer registers the environment before main runs, and GoogleTest then owns
// the object. Nothing reads the pointer afterwards, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// The single payload byte is what lets a test tell one offer from another on the receiving side.
DownlinkMessage Down(std::uint8_t n) {
  DownlinkMessage d;
  d.Payload = std::vector<std::uint8_t>{n};
  return d;
}

// The gateway streams count what they read and answer at the end of the client's side;
// Subscribe keeps its stream for Offer, or ends it at once.
class Router final : public RouterServer {
 public:
  // Atomic because the handlers count while the test body reads from its own thread.
  std::atomic<int> statuses{0}, uplinks{0}, activations{0}, subscribe_calls{0};
  // A plain bool without a lock, so a test has to set it before it opens the first subscription.
  bool end_subscriptions = false;
  std::mutex mu;
  std::vector<Router_SubscribeServer> subs;

  void GatewayStatus(Router_GatewayStatusServer s) override { Count<gateway::Status>(s, statuses); }
  void Uplink(Router_UplinkServer s) override { Count<UplinkMessage>(s, uplinks); }
  void Subscribe(const SubscribeRequest&, Router_SubscribeServer s) override {
    ++subscribe_calls;
    // Ends the stream with no message sent. The call has been counted by now, but nothing is added
    // to subs.
    if (end_subscriptions) return s.Finish();
    std::lock_guard l(mu);
    // Subscribe returns without finishing the stream; the stored handle is what Offer sends
    // through later.
    subs.push_back(std::move(s));
  }
  void Activate(CallContext&, const DeviceActivationRequest&,
                Responder<DeviceActivationResponse> r) override {
    ++activations;
    r.Finish(DeviceActivationResponse{});
  }

  // Counts the streams ever kept: nothing is removed from subs, so a cancelled subscription still
  // counts here.
  std::size_t Subscriptions() {
    std::lock_guard l(mu);
    return subs.size();
  }
  // Offers the downlink to every subscription; how many took it.
  int Offer(const DownlinkMessage& d) {
    std::lock_guard l(mu);
    int n = 0;
    // A stream that has ended fails its Send and adds 0, without stopping the loop for the streams
    // after it.
    for (const auto& s : subs) n += s.Send(d).ok() ? 1 : 0;
    return n;
  }

 private:
  template <class Msg, class Stream>
  static void Count(const Stream& s, std::atomic<int>& n) {
    // The end callback holds its own copy of the stream, since Count may return while messages are
    // still to come. The counter is held by reference, so the Router must outlive its streams.
    RecvAll<Msg>(
        s, [&n](Msg) { ++n; },
        [s](const Error& e) {
          // EOF means the client closed its side normally, and only then does it get the Empty
          // answer. Any other error becomes the final status of the stream.
          if (e.Is(errors::Type::kEOF)) return s.SendAndClose(Empty{});
          s.Finish(e);
        });
  }
};

class Manager final : public RouterManagerServer {
 public:
  std::atomic<int> calls{0};
  void GatewayStatus(CallContext&, const GatewayStatusRequest& req,
                     Responder<GatewayStatusResponse> r) override {
    ++calls;
    GatewayStatusResponse resp;
    // The answer depends on the request, which shows that the ID arrived: "gw-1" gives 4 and an
    // empty ID gives 0.
    resp.LastSeen = static_cast<std::int64_t>(req.GatewayID.size());
    r.Finish(resp);
  }
  void GetStatus(CallContext&, const StatusRequest&, Responder<Status> r) override {
    ++calls;
    Status s;
    s.ConnectedGateways = 2;
    r.Finish(s);
  }
};

// Member order matters. The lambda given to the server refers to router and manager, and both
// clients are built from the server, so the services come first. Destruction runs the other way:
// clients, then server, then services.
struct Fixture {
  explicit Fixture(const rpc::server::ServerChains& links = {})
      : server(
            [this](rpc::server::ServerBuilder& b) {
              RegisterRouterServer(b, router);
              RegisterRouterManagerServer(b, manager);
            },
            links),
        client(server.Connect()),
        manager_client(server.Connect()) {}
  Router router;
  Manager manager;
  Loopback server;
  RouterClient client;
  RouterManagerClient manager_client;
};

TEST(RouterGrpcTest, EveryMethodThroughTheGeneratedClient) {
  Fixture f;
  ASSERT_EQ(f.server.error(), "");

  auto status = f.client.GatewayStatus(Context(), Within());
  ASSERT_TRUE(status.ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(status->Send(gateway::Status{}).ok());
  // The handler answers only after it has read the end of the stream, so once this returns the
  // count is final and can be read without waiting.
  EXPECT_TRUE(status->CloseAndRecv().ok());
  EXPECT_EQ(f.router.statuses.load(), 2);

  auto up = f.client.Uplink(Context(), Within());
  ASSERT_TRUE(up.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(up->Send(UplinkMessage{}).ok());
  EXPECT_TRUE(up->CloseAndRecv().ok());
  EXPECT_EQ(f.router.uplinks.load(), 3);

  auto sub = f.client.Subscribe(Context(), SubscribeRequest{}, Within());
  ASSERT_TRUE(sub.ok());
  // The client may hold its stream before the handler has stored the server side. Without this
  // wait, Offer could find no subscription and return 0.
  ASSERT_TRUE(Eventually([&] { return f.router.Subscriptions() == 1; }));
  EXPECT_EQ(f.router.Offer(Down(1)), 1);
  // Both messages are sent before the first is read, so the loop below also checks that they
  // arrive in order.
  EXPECT_EQ(f.router.Offer(Down(2)), 1);
  for (std::uint8_t n : {1, 2}) {
    auto d = sub->Recv();
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->Payload, std::vector<std::uint8_t>{n});
  }
  // Router never finishes a stream it has kept, so the client has to end this one.
  sub->Cancel();

  EXPECT_TRUE(f.client.Activate(Context(), DeviceActivationRequest{}, Within()).ok());
  GatewayStatusRequest gw;
  gw.GatewayID = "gw-1";
  auto last = f.manager_client.GatewayStatus(Context(), gw, Within());
  ASSERT_TRUE(last.ok()) << last.error().message();
  // Four is the length of "gw-1", as Manager computes it.
  EXPECT_EQ(last->LastSeen, 4);
  auto st = f.manager_client.GetStatus(Context(), StatusRequest{}, Within());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->ConnectedGateways, 2u);

  for (const char* name : {"router.Router", "router.RouterManager"}) {
    auto h = f.server.Health(name);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, rpc::health::HealthCheckResponse_ServingStatus::SERVING) << name;
  }
}

// Sends raw bytes in place of an encoded request, because the generated client could not produce a
// truncated one. The handler count shows whether decoding comes before the call to Subscribe.
TEST(RouterGrpcTest, SubscribeStartsOnlyWithARequestThatDecodes) {
  struct Case {
    const char* name;
    std::string first;
    ::grpc::StatusCode code;
    int subscribed;
  };
  // Zero bytes are a valid message with no fields set, so the second case reaches the handler
  // once; the first fails in decoding and never does.
  const Case cases[] = {
      // Field 1, length 5, and nothing more.
      {"truncated", std::string("\x0a\x05", 2), ::grpc::StatusCode::INTERNAL, 0},
      {"empty message", "", ::grpc::StatusCode::OK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The status is known only when the stream ends, so the handler must finish the stream that it
    // accepts.
    f.router.end_subscriptions = true;
    auto r =
        rpc::server::testing::RawStream(f.server.Channel(), "/router.Router/Subscribe", {c.first});
    EXPECT_EQ(r.status.error_code(), c.code) << r.status.error_message();
    if (c.code == ::grpc::StatusCode::INTERNAL) {
      EXPECT_EQ(r.status.error_message(), "unexpected EOF");
    }
    EXPECT_EQ(f.router.subscribe_calls.load(), c.subscribed);
  }
}

// Both streams are open before either is closed. Each handler meets EOF on its first read and must
// still answer.
TEST(RouterGrpcTest, AGatewayStreamClosedAtOnceIsAnsweredEmpty) {
  Fixture f;
  auto status = f.client.GatewayStatus(Context(), Within());
  auto up = f.client.Uplink(Context(), Within());
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(up.ok());
  auto a = status->CloseAndRecv();
  auto b = up->CloseAndRecv();
  EXPECT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(b.ok()) << b.error().message();
  // Neither counter can go below zero, so a sum of 0 means that both are 0.
  EXPECT_EQ(f.router.statuses.load() + f.router.uplinks.load(), 0);
}

TEST(RouterGrpcTest, TwoSubscriptionsStayOpenAndEndingOneLeavesTheOther) {
  Fixture f;
  auto first = f.client.Subscribe(Context(), SubscribeRequest{}, Within());
  auto second = f.client.Subscribe(Context(), SubscribeRequest{}, Within());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(Eventually([&] { return f.router.Subscriptions() == 2; }));
  EXPECT_EQ(f.router.Offer(Down(1)), 2);
  EXPECT_EQ(first->Recv()->Payload, std::vector<std::uint8_t>{1});
  EXPECT_EQ(second->Recv()->Payload, std::vector<std::uint8_t>{1});

  first->Cancel();
  // The client side reports the cancellation at once, whether or not the server has noticed it
  // yet.
  EXPECT_EQ(first->Recv().error().status_code(), errors::Code::kCanceled);
  // The cancelled subscription refuses once the server knows; the other one takes every offer.
  ASSERT_TRUE(Eventually([&] { return f.router.Offer(Down(2)) == 1; }));
  // Each poll above also sent a message to this subscription, so several copies of 2 may be
  // waiting. Reading one is enough.
  auto d = second->Recv();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Payload, std::vector<std::uint8_t>{2});
  second->Cancel();
}

// Records the paths it sees; answers the calls of one path itself.
class Recorder final : public rpc::server::UnaryServerLink {
 public:
  void Handle(const CallContext& call, const rpc::server::MessageRef&, rpc::server::Next next,
              rpc::server::Done done) override {
    {
      // The lock covers only the record. It is released before done or next runs, so the rest of
      // the call does not run under it.
      std::lock_guard l(mu);
      seen.emplace_back(call.path());
    }
    // Calling done without next ends the call here, and the implementation is never reached.
    if (call.path() == refuse) return done(errors::NewStatus(errors::Code::kAborted, "kept out"));
    next(std::move(done));
  }
  // Read without the lock, so it must be set before the server takes calls.
  std::string refuse;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(RouterGrpcTest, TheUnaryChainSeesEveryUnaryPathAndMayKeepTheImplementationOut) {
  auto link = std::make_shared<Recorder>();
  link->refuse = "/router.Router/Activate";
  // The link goes into the first list of the chains, and the second stays empty.
  Fixture f({{link}, {}});
  auto refused = f.client.Activate(Context(), DeviceActivationRequest{}, Within());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status_code(), errors::Code::kAborted);
  EXPECT_EQ(f.router.activations.load(), 0);
  EXPECT_TRUE(f.manager_client.GatewayStatus(Context(), GatewayStatusRequest{}, Within()).ok());
  EXPECT_TRUE(f.manager_client.GetStatus(Context(), StatusRequest{}, Within()).ok());
  // One call for each method shows that next led on to the implementation both times.
  EXPECT_EQ(f.manager.calls.load(), 2);
  // Streams take no unary link.
  auto up = f.client.Uplink(Context(), Within());
  ASSERT_TRUE(up.ok());
  EXPECT_TRUE(up->CloseAndRecv().ok());
  std::lock_guard l(link->mu);
  // Each call finished before the next began, so the order is fixed. The refused path is listed
  // because Handle records before it decides, and Uplink is absent.
  EXPECT_EQ(link->seen, (std::vector<std::string>{"/router.Router/Activate",
                                                  "/router.RouterManager/GatewayStatus",
                                                  "/router.RouterManager/GetStatus"}));
}

}  // namespace
}  // namespace crv::api::router
