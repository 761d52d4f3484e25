// The broker's generated service code on loopback: every method through the generated client, the
// streams' order, ends and cancels, and the unary chain around the manager.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "api/broker/broker.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::broker {
namespace {

namespace errors = ::crv::utils::errors;
using ::crv::rpc::server::CallContext;
using ::crv::rpc::server::Context;
using ::crv::rpc::server::Responder;
using ::crv::test::Loopback;
using ::crv::test::RecvAll;
using ::crv::test::Within;
using Empty = ::crv::api::runtime::Empty;

// The initializer is what matters here: it runs before main and registers the environment with
// gtest, which takes ownership of the pointer. Nothing reads the variable, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// Sets AppID and leaves the other fields at their defaults, so a test can follow one message by
// it: Tagged<UplinkMessage>("x") comes back from Associate as a DownlinkMessage with AppID "x".
template <class M>
M Tagged(std::string app) {
  M m;
  m.AppID = std::move(app);
  return m;
}

// Associate answers each uplink with a downlink of its application; Subscribe sends three
// uplinks; Publish counts downlinks and answers at the end of the client's side.
class Broker final : public BrokerServer {
 public:
  // Raised on entry to each stream method, so a test can see a stream arrive before any message
  // does. Atomic, as tests poll them while calls run.
  std::atomic<int> associates{0}, subscribes{0}, publishes{0};
  std::atomic<int> published{0};
  std::mutex mu;
  std::vector<Error> ended;  // how each Associate ended, as its client was told

  void Activate(CallContext&, const DeviceActivationRequest& req,
                Responder<DeviceActivationResponse> r) override {
    DeviceActivationResponse resp;
    resp.Payload = req.Payload;
    r.Finish(resp);
  }
  void Associate(Broker_AssociateServer s) override {
    ++associates;
    // The order test sends 200 uplinks before it reads anything, so up to 200 downlinks can wait
    // here, and the callback below expects every Send to succeed.
    s.SetSendQueueLimit(1000);
    // Set before reading starts, so the end is recorded however early it comes. The callback holds
    // this, so the Broker must outlive the server's calls.
    s.OnEnded([this](const Error& e) {
      std::lock_guard l(mu);
      ended.push_back(e);
    });
    // The end arrives as an error even when nothing went wrong. kEOF means that the client closed
    // its side, so it becomes an empty Error and the stream finishes OK; a cancel or failure is
    // passed on unchanged. Both callbacks hold their own copy of s.
    RecvAll<UplinkMessage>(
        s, [s](UplinkMessage up) { EXPECT_TRUE(s.Send(Tagged<DownlinkMessage>(up.AppID)).ok()); },
        [s](const Error& e) { s.Finish(e.Is(errors::Type::kEOF) ? Error() : e); });
  }
  void Subscribe(const SubscribeRequest&, Broker_SubscribeServer s) override {
    ++subscribes;
    for (const char* app : {"a", "b", "c"}) {
      EXPECT_TRUE(s.Send(Tagged<DeduplicatedUplinkMessage>(app)).ok());
    }
    s.Finish();
  }
  void Publish(Broker_PublishServer s) override {
    ++publishes;
    RecvAll<DownlinkMessage>(
        s, [this](DownlinkMessage) { ++published; },
        [s](const Error& e) {
          // Empty goes out only after a clean end. On any other error the stream finishes with
          // that error and sends no answer.
          if (e.Is(errors::Type::kEOF)) {
            s.SendAndClose(Empty{});
          } else {
            s.Finish(e);
          }
        });
  }
};

class Manager final : public BrokerManagerServer {
 public:
  std::atomic<int> calls{0};
  void RegisterApplicationHandler(CallContext&, const ApplicationHandlerRegistration& req,
                                  Responder<Empty> r) override {
    // Counted before the AppID check, so a call refused here still counts, while one stopped in
    // the unary chain does not.
    ++calls;
    if (req.AppID.empty())
      return r.Finish(errors::NewStatus(errors::Code::kInvalidArgument, "no app"));
    r.Finish(Empty{});
  }
  void GetStatus(CallContext&, const StatusRequest&, Responder<Status> r) override {
    ++calls;
    Status s;
    s.ConnectedRouters = 3;
    r.Finish(s);
  }
};

struct Fixture {
  explicit Fixture(const rpc::server::ServerChains& links = {})
      : server(
            [this](rpc::server::ServerBuilder& b) {
              RegisterBrokerServer(b, broker);
              RegisterBrokerManagerServer(b, manager);
            },
            links),
        conn(server.Connect()),
        client(conn),
        manager_client(conn) {}
  // Members are built in this order and destroyed in reverse. The server is given broker and
  // manager, so they must exist before it and outlive it; conn needs the server, and both clients
  // need conn.
  Broker broker;
  Manager manager;
  Loopback server;
  rpc::server::Connection conn;
  BrokerClient client;
  BrokerManagerClient manager_client;
};

TEST(BrokerGrpcTest, EveryMethodThroughTheGeneratedClient) {
  Fixture f;
  ASSERT_EQ(f.server.error(), "");

  // Unary.
  DeviceActivationRequest act;
  act.Payload = std::vector<std::uint8_t>{1, 2, 3};
  auto answer = f.client.Activate(Context(), act, Within());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->Payload, act.Payload);
  // The callback form of GetStatus is used here. The promise carries the result to the test
  // thread, where get() blocks until the callback has run.
  std::promise<Result<Status>> status;
  f.manager_client.GetStatus(
      Context(), StatusRequest{}, [&status](Result<Status> r) { status.set_value(std::move(r)); },
      Within());
  auto st = status.get_future().get();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->ConnectedRouters, 3u);
  EXPECT_TRUE(f.manager_client
                  .RegisterApplicationHandler(
                      Context(), Tagged<ApplicationHandlerRegistration>("app"), Within())
                  .ok());

  // Bidirectional.
  auto up = f.client.Associate(Context(), Within());
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE(up->SendAndWait(Tagged<UplinkMessage>("x")).ok());
  auto down = up->Recv();
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(down->AppID, "x");
  up->CloseSend();
  EXPECT_TRUE(up->Recv().error().Is(errors::Type::kEOF));

  // Server stream.
  auto sub = f.client.Subscribe(Context(), SubscribeRequest{}, Within());
  ASSERT_TRUE(sub.ok());
  std::vector<std::string> apps;
  // The loop stops on the first failed Recv, which has already taken the end of the stream. The
  // Recv after the loop checks that the end is reported again.
  for (Result<DeduplicatedUplinkMessage> m = sub->Recv(); m.ok(); m = sub->Recv()) {
    apps.push_back(m->AppID);
  }
  EXPECT_EQ(apps, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(sub->Recv().error().Is(errors::Type::kEOF));

  // Client stream.
  auto pub = f.client.Publish(Context(), Within());
  ASSERT_TRUE(pub.ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pub->Send(Tagged<DownlinkMessage>("d")).ok());
  // The broker answers only after reading to the client's end, so published can be compared at
  // once, without polling.
  EXPECT_TRUE(pub->CloseAndRecv().ok());
  EXPECT_EQ(f.broker.published.load(), 4);

  // The description the server keeps, and the health service.
  const auto& services = f.server.server().services();
  ASSERT_EQ(services.size(), 2u);
  // The order is that of the registrations in Fixture. Addresses are compared, not contents: the
  // server must hold the generated descriptions themselves.
  EXPECT_EQ(services[0], &kBrokerService);
  EXPECT_EQ(services[1], &kBrokerManagerService);
  for (const char* name : {"broker.Broker", "broker.BrokerManager"}) {
    auto h = f.server.Health(name);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, rpc::health::HealthCheckResponse_ServingStatus::SERVING) << name;
  }
}

TEST(BrokerGrpcTest, AssociateKeepsTheOrderAndEndsOKAfterTheClientsSide) {
  Fixture f;
  auto up = f.client.Associate(Context(), Within());
  ASSERT_TRUE(up.ok());
  // Keep this below the send queue limit of 1000 set in Associate, since no downlink is read until
  // every uplink is sent.
  constexpr int kN = 200;
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(up->SendAndWait(Tagged<UplinkMessage>(std::to_string(i))).ok());
  }
  up->CloseSend();
  // The reads start once the client's writes are over: the runtime's client stream still loses
  // a message when a read completes while a write's completion starts the next read.
  ASSERT_TRUE(rpc::server::testing::Eventually([&] {
    std::lock_guard l(f.broker.mu);
    return f.broker.ended.size() == 1;
  }));
  for (int i = 0; i < kN; ++i) {
    auto down = up->Recv();
    ASSERT_TRUE(down.ok()) << i << ": " << down.error().message();
    ASSERT_EQ(down->AppID, std::to_string(i));
  }
  EXPECT_TRUE(up->Recv().error().Is(errors::Type::kEOF));
  EXPECT_TRUE(up->Recv().error().Is(errors::Type::kEOF));  // again on every later Recv
  // Declared after f, so the lock is released before the Fixture destroys the Broker that owns mu.
  std::lock_guard l(f.broker.mu);
  EXPECT_FALSE(f.broker.ended[0]) << f.broker.ended[0].message();
}

TEST(BrokerGrpcTest, StreamsReachTheImplementationBeforeAnyMessage) {
  Fixture f;
  auto up = f.client.Associate(Context(), Within());
  auto pub = f.client.Publish(Context(), Within());
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(rpc::server::testing::Eventually(
      [&] { return f.broker.associates.load() == 1 && f.broker.publishes.load() == 1; }));
  up->Cancel();
  pub->Cancel();
}

TEST(BrokerGrpcTest, SubscribeWithoutItsRequestNeverReachesTheImplementation) {
  Fixture f;
  // The generated Subscribe takes a request as an argument, so a raw stream is used to send none.
  // The EOF met in place of the request comes back as the UNKNOWN status.
  auto r = rpc::server::testing::RawStream(f.server.Channel(), "/broker.Broker/Subscribe", {});
  EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(r.status.error_message(), "EOF");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(f.broker.subscribes.load(), 0);
}

TEST(BrokerGrpcTest, ACancelledAssociateEndsOnBothSides) {
  Fixture f;
  auto up = f.client.Associate(Context(), Within());
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE(up->SendAndWait(Tagged<UplinkMessage>("x")).ok());
  // Takes the echoed downlink first, so that the Recv after Cancel has only the cancel left to
  // report.
  ASSERT_TRUE(up->Recv().ok());
  up->Cancel();
  EXPECT_EQ(up->Recv().error().status_code(), errors::Code::kCanceled);
  ASSERT_TRUE(rpc::server::testing::Eventually([&] {
    std::lock_guard l(f.broker.mu);
    return f.broker.ended.size() == 1;
  }));
  std::lock_guard l(f.broker.mu);
  EXPECT_TRUE(f.broker.ended[0].Is(errors::Type::kCanceled)) << f.broker.ended[0].message();
}

// Records what it sees; refuses the calls whose path it is given.
class Recorder final : public rpc::server::UnaryServerLink {
 public:
  void Handle(const CallContext& call, const rpc::server::MessageRef& request,
              rpc::server::Next next, rpc::server::Done done) override {
    {
      // The inner scope drops the lock before done or next is called, so mu is not held while the
      // rest of the chain runs. Recording comes before the refusal, so refused calls are listed
      // too.
      std::lock_guard l(mu);
      seen.push_back(std::string(call.path()) + " " + std::string(request.full_name()));
    }
    if (call.path() == refuse)
      return done(errors::NewStatus(errors::Code::kPermissionDenied, "no"));
    next(std::move(done));
  }
  std::string refuse;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(BrokerGrpcTest, TheUnaryChainSeesTheManagersCallsAndMayKeepThemOut) {
  auto link = std::make_shared<Recorder>();
  link->refuse = "/broker.BrokerManager/RegisterApplicationHandler";
  Fixture f({{link}, {}});
  auto st = f.manager_client.GetStatus(Context(), StatusRequest{}, Within());
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto refused = f.manager_client.RegisterApplicationHandler(
      Context(), Tagged<ApplicationHandlerRegistration>("app"), Within());
  EXPECT_FALSE(refused.ok());
  // Only GetStatus got through; the refused call never reached the manager.
  EXPECT_EQ(f.manager.calls.load(), 1);
  std::lock_guard l(link->mu);
  EXPECT_EQ(link->seen,
            (std::vector<std::string>{"/broker.BrokerManager/GetStatus broker.StatusRequest",
                                      "/broker.BrokerManager/RegisterApplicationHandler "
                                      "broker.ApplicationHandlerRegistration"}));
}

}  // namespace
}  // namespace crv::api::broker
