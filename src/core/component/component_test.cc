// Components on loopback: two TLS components calling each other through the caller's pool, with an
// in-memory discovery; the status page; and the start-up warnings.

#include "core/component/component.h"

#include <arpa/inet.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "account/claims/claims.h"
#include "api/discovery/discovery.crv.grpc.h"
#include "api/pool/dial.h"
#include "api/trace/trace.h"
#include "config/memory_reader.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/gateway/http_test_util.h"
#include "grpc/health/health.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "rpctest/rpctest.crv.grpc.h"
#include "testing/logcapture/log_capture.h"
#include "testing/monitor/stand_in.h"
#include "testing/rpc/loopback.h"
#include "testing/temp_dir.h"
#include "utils/errors/errors.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/jws.h"
#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace crv::core::component {
namespace {

using namespace std::chrono_literals;
using api::discovery::Announcement;
using Clock = std::chrono::steady_clock;
using Empty = ::crv::api::runtime::Empty;

// Created during static initialisation, so it is registered before the tests run. The test
// framework takes ownership of the environment, and the variable exists only to carry out the
// registration.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// Binding with port 0 (the zeroed sin_port) makes the kernel pick an unused port, and getsockname
// reads back which one. The socket is closed again before the return because the caller passes the
// number on to a server that binds it itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The status page on a free loopback port; gives the port.
int WithStatusPage(config::MemoryReader& s) {
  const int port = FreePort();
  s.Set("health-port", int64_t{port});
  s.Set("health-host", std::string("127.0.0.1"));
  return port;
}

// Discovery in memory: GetAll answers what the test put there.
struct Disco final : api::discovery::DiscoveryServer {
  // Guards services: the RPC handlers run on the server's threads while a test may call Put from
  // its own.
  std::mutex mu;
  std::map<std::string, std::vector<Announcement>> services;
  std::atomic<int> get_all{0};

  // Appends without looking for an existing entry, so announcing the same ID twice gives two
  // entries under that service name.
  void Put(const Announcement& a) {
    std::lock_guard l(mu);
    services[a.ServiceName].push_back(a);
  }
  void Announce(rpc::server::CallContext&, const Announcement& a,
                rpc::server::Responder<Empty> r) override {
    Put(a);
    r.Finish(Empty{});
  }
  void GetAll(rpc::server::CallContext&, const api::discovery::GetServiceRequest& req,
              rpc::server::Responder<api::discovery::AnnouncementsResponse> r) override {
    // The lookup below uses operator[], so a service nobody announced yields an empty list and not
    // an error. A caller of an unknown kind or ID is therefore refused by the component's own
    // lookup, not by a failed fetch.
    ++get_all;
    std::lock_guard l(mu);
    api::discovery::AnnouncementsResponse res;
    res.Services = services[req.ServiceName];
    r.Finish(res);
  }
// The methods that these tests have no use for still need a body, as the interface declares them.
// They answer with an internal error, so a component that began to rely on one would show up as a
// failing call.
#define CRV_UNUSED_UNARY(M, Req, Resp)                                                          \
  void M(rpc::server::CallContext&, const api::discovery::Req&, rpc::server::Responder<Resp> r) \
      override {                                                                                \
    r.Finish(utils::errors::NewErrInternal("unused"));                                          \
  }
  CRV_UNUSED_UNARY(Get, GetRequest, Announcement)
  CRV_UNUSED_UNARY(AddMetadata, MetadataRequest, Empty)
  CRV_UNUSED_UNARY(DeleteMetadata, MetadataRequest, Empty)
  CRV_UNUSED_UNARY(GetByAppID, GetByAppIDRequest, Announcement)
  CRV_UNUSED_UNARY(GetByGatewayID, GetByGatewayIDRequest, Announcement)
  CRV_UNUSED_UNARY(GetByAppEUI, GetByAppEUIRequest, Announcement)
#undef CRV_UNUSED_UNARY
};

// The callee's service: Get answers with the checked caller's ID.
struct Items final : rpctest::ItemsServer {
  // Not owned. The fixture sets it before the server starts, since a handler may run as soon as
  // the port is open.
  Component* c = nullptr;
  void Get(rpc::server::CallContext& ctx, const rpctest::Item&,
           rpc::server::Responder<rpctest::Item> r) override {
    // Get returns before the check is over. The callback holds its own copy of the responder, so
    // the call can still be answered later from a worker or the timer thread.
    c->ValidateNetworkContext(ctx.Incoming(), [r](Result<Component::AnnouncementPtr> a) mutable {
      if (!a.ok()) return r.Finish(a.error());
      rpctest::Item out;
      out.AppID = (*a)->ID;
      r.Finish(out);
    });
  }
  void Put(rpc::server::ServerReader<rpctest::Item, Empty> s) override { s.Finish(); }
  // Sends one item and stays open.
  void Watch(const rpctest::Item&, rpc::server::ServerWriter<rpctest::Item> s) override {
    rpctest::Item first;
    first.N = 1;
    (void)s.Send(first);
    // Moving the writer into the list keeps the stream open after Watch returns; the lock is
    // needed because handlers may run on several threads at once.
    std::lock_guard l(mu);
    watching.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<rpc::server::ServerWriter<rpctest::Item>> watching;
  void Echo(rpc::server::ServerReaderWriter<rpctest::Item, rpctest::Item> s) override {
    s.Finish();
  }
};

// Discovery's GetAll on the framework's synchronous server, with threads of its own, answering
// after 200 ms: it needs no thread of the callback queue that the callers may hold.
class SlowSyncDiscovery final : public ::grpc::Service {
 public:
  explicit SlowSyncDiscovery(Announcement a) : answer_(std::move(a)) {
    // Registers the handler by its wire path and with raw byte buffers, so the synchronous service
    // needs no generated code: it ignores the request bytes and encodes the one fixed answer
    // itself. The service base class takes ownership of the method object.
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        "/discovery.Discovery/GetAll", ::grpc::internal::RpcMethod::NORMAL_RPC,
        new ::grpc::internal::RpcMethodHandler<SlowSyncDiscovery, ::grpc::ByteBuffer,
                                               ::grpc::ByteBuffer>(
            [](SlowSyncDiscovery* self, ::grpc::ServerContext*, const ::grpc::ByteBuffer*,
               ::grpc::ByteBuffer* out) {
              ++self->calls;
              std::this_thread::sleep_for(200ms);
              api::discovery::AnnouncementsResponse res;
              res.Services.push_back(self->answer_);
              *out = rpc::server::Encode(res);
              return ::grpc::Status::OK;
            },
            this)));
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose; port_ holds the real number only once BuildAndStart has
    // returned, so target() is meaningful from then on.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // A deadline of now cancels calls still running, so the destructor does not wait for clients to
  // finish.
  ~SlowSyncDiscovery() override { server_->Shutdown(std::chrono::system_clock::now()); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> calls{0};

 private:
  Announcement answer_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in serves plaintext, as the process-wide dialler allows with "allow-insecure".
    api::pool::AllowInsecureFallback(true);
    ASSERT_EQ(disco_server_.error(), "");
  }
  // The permission for plaintext is process-wide, so it is withdrawn after each test and cannot
  // carry over to tests that do not use this fixture.
  void TearDown() override { api::pool::AllowInsecureFallback(false); }

  // A key directory with a key pair and a certificate for 127.0.0.1.
  static void MakeKeys(const test::TempDir& dir) {
    // A failing ASSERT leaves only this function. The test that called it goes on and then fails
    // at Component::New, which needs the keys.
    ASSERT_TRUE(utils::security::GenerateKeypair(dir.path()).ok());
    ASSERT_TRUE(utils::security::GenerateCert(dir.path(), "test", {"127.0.0.1"}).ok());
  }
  config::MemoryReader Settings(const test::TempDir& dir, std::string id) {
    // Returned by value, so a test can add or replace entries without affecting other components.
    // The discovery address is simply not used by a "networkserver", which has no discovery
    // client.
    return config::MemoryReader{{"id", id},
                                {"key-dir", dir.path()},
                                {"tls", true},
                                {"discovery-address", disco_server_.target()}};
  }

  // Declared before the server that refers to it: members are destroyed in reverse order, so the
  // server goes first and no handler can reach a destroyed Disco.
  Disco disco_;
  test::Loopback disco_server_{
      [this](rpc::server::ServerBuilder& b) { RegisterDiscoveryServer(b, disco_); }};
};

// A caller (router-1) and a callee (broker-1) that serves Items with TLS; the caller trusts the
// callee's certificate through its "ca.cert".
class TwoComponentsTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    MakeKeys(caller_dir_);
    MakeKeys(callee_dir_);
    // The callee's certificate becomes the caller's root. It has to be in place before the
    // caller's New, which reads "ca.cert" at start-up; written later, the caller would not trust
    // the callee and the calls would fail in the TLS handshake.
    std::string cert = *utils::security::LoadCert(callee_dir_.path());
    ASSERT_TRUE(utils::security::WriteFileAtomic(caller_dir_.Path("ca.cert"), cert, 0644).ok());
    auto caller = Component::New(Settings(caller_dir_, "router-1"), caller_log_.logger(), "router",
                                 "127.0.0.1:1901");
    ASSERT_TRUE(caller.ok()) << caller.error().message();
    caller_ = std::move(*caller);
    Options o;
    // Kept small on purpose: if refusals slept on workers, 50 of them at 1 s each would need 50 /
    // 2 = 25 s, which the timing test can tell apart from about one second.
    o.worker_threads = 2;
    auto callee = Component::New(Settings(callee_dir_, "broker-1"), log::Noop(), "broker",
                                 "127.0.0.1:1902", o);
    ASSERT_TRUE(callee.ok()) << callee.error().message();
    callee_ = std::move(*callee);
    // Only the caller is announced, since the callee is the one that looks others up. The
    // announcement carries the public key against which the callee checks the caller's tokens.
    disco_.Put(caller_->Identity());

    // Set before BuildAndStart, because the handler dereferences it without a null check.
    items_.c = callee_.get();
    rpc::server::ServerBuilder b;
    int port = 0;
    // Passes the address of port, which is filled in when the server starts; it is read only after
    // BuildAndStart below.
    callee_->ServerOptions(b, "127.0.0.1:0", &port);
    rpctest::RegisterItemsServer(b, items_);
    auto server = b.BuildAndStart();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    // Comes after BuildAndStart because it works on the running server; the "crv" entry of the
    // health service depends on it.
    callee_->RegisterRPC(*server_);
    target_ = "127.0.0.1:" + std::to_string(port);
    auto conn = caller_->Pool().DialSecure(target_);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_.emplace(*conn);
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped early or when a test has already reset the server.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    ComponentTest::TearDown();
  }

  Result<rpctest::Item> Call(const rpc::crvctx::Context& ctx) {
    // Blocks until the answer or the deadline. With an empty context the call goes out under the
    // identity that the caller's pool adds, so it stands for an ordinary component call.
    return rpctest::ItemsClient(*conn_).Get(ctx, rpctest::Item{}, test::Within());
  }
  // A context that shadows the pool's identity with these entries.
  rpc::crvctx::Context As(std::vector<std::pair<std::string_view, std::string_view>> md) {
    // Starts from the caller's own background context and replaces just the given keys. As({{"id",
    // "router-3"}}) thus still says service-name "router", and the check fails on the one entry
    // that was changed.
    return rpc::crvctx::OutgoingContextWithMergedMetadata(caller_->Context(), md);
  }
  std::string Token(std::string_view claims) {
    // Signs arbitrary claims text with the caller's real key. The signature then matches the
    // announced public key, so a refusal can come only from the claims and not from a bad
    // signature.
    auto key = utils::security::LoadKeypair(caller_dir_.path());
    return *account::claims::Sign(utils::security::JWSAlgorithm::kES256, claims, *key);
  }

  // A Watch stream through the caller's pool that has its first item.
  rpctest::Items_WatchClient OpenWatch() {
    auto w = rpctest::ItemsClient(*conn_).Watch(rpc::crvctx::Context(), rpctest::Item{});
    EXPECT_TRUE(w.ok());
    // Waiting for the first item proves that the stream has reached the server. Without it, a test
    // that shuts the server down next could hit a stream that was never established.
    EXPECT_TRUE(w->Recv().ok());
    return *w;
  }
  // The stream's next receive.
  static std::future<Result<rpctest::Item>> Next(const rpctest::Items_WatchClient& w) {
    // The promise is shared because it can not be copied, while a callback kept in a std::function
    // must be. It also keeps the promise alive until the receive completes, even if the caller has
    // dropped the future.
    auto p = std::make_shared<std::promise<Result<rpctest::Item>>>();
    w.Recv([p](Result<rpctest::Item> r) { p->set_value(std::move(r)); });
    return p->get_future();
  }
  static bool EndsWithAnError(std::future<Result<rpctest::Item>>& f) {
    // The future is read only when it is ready, so a stream that never ends gives false after 20 s
    // and does not hang the test. Reading consumes the future: call this once per receive.
    return f.wait_for(20s) == std::future_status::ready && !f.get().ok();
  }

  // The order of these members matters on destruction, which runs from the last to the first: the
  // connection and the server go before items_, which the handlers use, and before the components;
  // the log capture outlives the caller that writes to it.
  test::LogCapture caller_log_;
  test::TempDir caller_dir_, callee_dir_;
  std::unique_ptr<Component> caller_, callee_;
  Items items_;
  std::unique_ptr<rpc::server::Server> server_;
  std::string target_;
  std::optional<rpc::server::Connection> conn_;
};

TEST_F(TwoComponentsTest, PooledCallIsAcceptedAndBadCallersAreRefusedAfterASecond) {
  Result<rpctest::Item> ok = Call(rpc::crvctx::Context());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->AppID, "router-1");

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The tail of a claims object: it starts with a comma and closes the brace, so each case writes
  // only the opening part. With now = 1000 it gives iat and nbf 980 and exp 1020, a token valid at
  // the time of the call, so the times are not what gets it refused.
  const std::string times = ",\"iat\":" + std::to_string(now - 20) +
                            ",\"nbf\":" + std::to_string(now - 20) +
                            ",\"exp\":" + std::to_string(now + 20) + "}";
  struct Case {
    std::string name;
    rpc::crvctx::Context ctx;
    std::string want;
  } cases[] = {
      {"wrong issuer", As({{"token", Token("{\"iss\":\"router-9\",\"sub\":\"router-9\"" + times)}}),
       "Token was issued by router-9, not by router-1"},
      {"foreign subject",
       As({{"token", Token("{\"iss\":\"router-1\",\"sub\":\"handler-9\"" + times)}}),
       "Token was issued to connect with handler-9, not with broker-1"},
      {"no service-name", As({{"service-name", ""}}), "service-name missing"},
      {"unknown caller", As({{"id", "router-3"}}), "Failed to discover router/router-3"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    Result<rpctest::Item> r = Call(c.ctx);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
    // The refusal is due after 1 s; 950 ms leaves room for timer and clock rounding. The upper
    // bound shows that the delay is applied once and that the calls do not queue behind one
    // another.
    EXPECT_GE(took, 950ms) << c.name;
    EXPECT_LT(took, 3s) << c.name;
  }
  // An empty subject is any callee's.
  Result<rpctest::Item> no_sub = Call(As({{"token", Token("{\"iss\":\"router-1\"" + times)}}));
  EXPECT_TRUE(no_sub.ok()) << no_sub.error().message();
}

TEST_F(TwoComponentsTest, CallerWithoutPublicKeyIsRefused) {
  // Has an ID and a service name but no PublicKey. It is put into discovery before the callee's
  // first lookup of routers, so the fetch that this call causes already finds it, and the refusal
  // is about the key and not about an unknown caller.
  Announcement keyless;
  keyless.ID = "router-2";
  keyless.ServiceName = "router";
  disco_.Put(keyless);
  const auto start = Clock::now();
  Result<rpctest::Item> r = Call(As({{"id", "router-2"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().root().Is(utils::errors::Type::kPermissionDenied)) << r.error().message();
  EXPECT_NE(r.error().message().find("announced no public key"), std::string::npos)
      << r.error().message();
  EXPECT_GE(Clock::now() - start, 950ms);
}

TEST_F(TwoComponentsTest, ManyBadCallersWaitOnTimersNotOnWorkers) {
  ASSERT_TRUE(Call(rpc::crvctx::Context()).ok());  // the routers are cached
  // Signed with router-1's real key but issued by router-9, while the context still says router-1,
  // so each of these calls is refused for its issuer.
  const std::string bad = *utils::security::BuildJWT(
      "router-9", 20s, *utils::security::LoadKeypair(caller_dir_.path()));
  constexpr int kBad = 50;
  std::mutex mu;
  std::condition_variable cv;
  int refused = 0, answered = 0;
  const auto start = Clock::now();
  rpctest::ItemsClient client(*conn_);
  // The calls are started without waiting, so all 50 refusals are pending at the same time.
  for (int i = 0; i < kBad; ++i) {
    client.Get(
        As({{"token", bad}}), rpctest::Item{},
        [&](Result<rpctest::Item> r) {
          std::lock_guard l(mu);
          // Counts every reply, while refused counts only permission errors. The wait below
          // therefore ends even if some call fails in another way, and the comparison afterwards
          // reveals it.
          ++answered;
          if (!r.ok() && r.error().root().Is(utils::errors::Type::kPermissionDenied)) ++refused;
          cv.notify_all();
        },
        test::Within());
  }
  // Sent while the refusals are still waiting. A limit of 500 ms is below their 1 s delay, so a
  // good caller that had to wait behind even one of them would miss it.
  const auto good_start = Clock::now();
  ASSERT_TRUE(Call(rpc::crvctx::Context()).ok());
  EXPECT_LT(Clock::now() - good_start, 500ms);
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return answered == kBad; }));
  EXPECT_EQ(refused, kBad);
  // Two sleeping workers would take 25 s.
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST_F(TwoComponentsTest, HealthServiceAnswersForCrvWithTheCurrentStatus) {
  rpc::health::HealthClient health(*conn_);
  rpc::health::HealthCheckRequest req;
  auto status = [&](std::string service) {
    req.Service = std::move(service);
    return health.Check(rpc::crvctx::Context(), req, test::Within());
  };
  ASSERT_TRUE(status("").ok());
  // The empty service name stands for the server as a whole. It is SERVING although the component
  // is unhealthy; only the "crv" entry follows the component's status.
  EXPECT_EQ(status("")->Status, rpc::health::HealthCheckResponse_ServingStatus::SERVING);
  // Unhealthy since New, before the server existed.
  ASSERT_TRUE(status("crv").ok());
  EXPECT_EQ(status("crv")->Status, rpc::health::HealthCheckResponse_ServingStatus::NOT_SERVING);
  callee_->SetStatus(kHealthy);
  EXPECT_EQ(status("crv")->Status, rpc::health::HealthCheckResponse_ServingStatus::SERVING);
  callee_->SetStatus(kUnhealthy);
  EXPECT_EQ(status("crv")->Status, rpc::health::HealthCheckResponse_ServingStatus::NOT_SERVING);
  // A status set after the server went touches nothing of it.
  server_.reset();
  callee_->SetStatus(kHealthy);
  EXPECT_EQ(callee_->GetStatus(), kHealthy);
}

TEST_F(TwoComponentsTest, APooledStreamThatBreaksAfterTheComponentWentEnds) {
  rpctest::Items_WatchClient w = OpenWatch();
  auto next = Next(w);
  // The component goes while a receive is pending, and only then does the connection break. The
  // stream has no timer service or workers left to reopen on, so it must end with an error and
  // touch nothing of the component.
  caller_.reset();
  server_->Shutdown(std::chrono::system_clock::now());
  EXPECT_TRUE(EndsWithAnError(next));
}

TEST_F(TwoComponentsTest, APooledStreamWaitingToReopenEndsWithTheComponent) {
  rpctest::Items_WatchClient w = OpenWatch();
  auto next = Next(w);
  server_->Shutdown(std::chrono::system_clock::now());
  // Polls for at most 2000 × 5 ms = 10 s until the log shows that the broken stream is waiting for
  // its next attempt. Resetting the caller earlier would test the other order, a stream that
  // breaks after its component went.
  for (int i = 0; i < 2000 && caller_log_.Count("restartstream: backing off") == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(caller_log_.Count("restartstream: backing off"), 1u);
  // Destroying the component has to end the wait itself: the pending receive would otherwise stay
  // unanswered.
  caller_.reset();
  EXPECT_TRUE(EndsWithAnError(next));
}

// Seven callers wait in callbacks, as many as the framework's callback queue has threads: the
// one fetch they share must not need one of them.
TEST_F(ComponentTest, DiscoverCallsWaitingInCallbacksShareOneFetchAndEnd) {
  Announcement router;
  router.ID = "router-7";
  router.ServiceName = "router";
  SlowSyncDiscovery slow(router);
  test::TempDir dir;
  MakeKeys(dir);
  config::MemoryReader settings = Settings(dir, "broker-7");
  // Replaces the fixture's in-memory discovery, which answers on the callback queue, the very
  // threads that the callers block in this test.
  settings.Set("discovery-address", slow.target());
  auto c = Component::New(settings, log::Noop(), "broker", "127.0.0.1:1902");
  ASSERT_TRUE(c.ok()) << c.error().message();

  rpc::server::testing::Items items;
  items.get = [&](rpc::server::CallContext&, const rpctest::Item&,
                  rpc::server::Responder<rpctest::Item> r) {
    Result<Announcement> a = (*c)->Discover("router", "router-7");  // blocks this thread
    if (!a.ok()) return r.Finish(a.error());
    rpctest::Item out;
    out.AppID = a->ID;
    r.Finish(out);
  };
  rpc::server::testing::Served served(items);
  rpctest::ItemsClient client(served.Connect());
  constexpr int kCallers = 7;
  std::vector<std::future<Result<rpctest::Item>>> calls;
  const auto start = Clock::now();
  for (int i = 0; i < kCallers; ++i) {
    // The client call blocks, so each caller gets a thread of its own; launch::async rules out
    // deferred calls that would run one after another in get().
    calls.push_back(std::async(std::launch::async, [&] {
      return client.Get(rpc::crvctx::Context(), rpctest::Item{}, test::Within(20s));
    }));
  }
  for (auto& f : calls) {
    Result<rpctest::Item> r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->AppID, "router-7");
  }
  // Below the calls' own 20 s deadline, so a run that recovers only by running into that deadline
  // does not pass.
  EXPECT_LT(Clock::now() - start, 10s);
  // The 200 ms that discovery takes give the other callers time to arrive while the first fetch is
  // running; they have to join it and not start their own.
  EXPECT_EQ(slow.calls.load(), 1);
}

TEST_F(ComponentTest, StatusPage) {
  test::TempDir dir;
  MakeKeys(dir);
  config::MemoryReader s = Settings(dir, "handler-1");
  const int port = WithStatusPage(s);
  auto c = Component::New(s, log::Noop(), "networkserver", "127.0.0.1:1903");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Discovery(), nullptr);
  httplib::Client http("127.0.0.1", port);
  auto r = http.Get("/healthz");
  ASSERT_TRUE(r);
  // No status has been set yet, and that reads as unhealthy, which the page reports as 503.
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Status is UNHEALTHY");
  (*c)->SetStatus(kHealthy);
  r = http.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "Status is HEALTHY");
  r = http.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("crv_info{"), std::string::npos);
  EXPECT_NE(r->body.find("tls_certificate_expiry_seconds{fingerprint=\""), std::string::npos);
  // Paths must match exactly: even a trailing slash after "/healthz" gives 404.
  for (const char* path : {"/", "/healthz/", "/other"}) {
    r = http.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }

  // Clients that connect and send nothing hold no thread of the page.
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(rpc::gateway::test::Connect(port));
    ASSERT_GE(idle.back(), 0);
  }
  // A page whose threads were all held by the idle connections would make this request fail after
  // 5 s and not hang.
  http.set_read_timeout(5s);
  r = http.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : idle) close(fd);

  // A port that is taken is logged, and the component goes on without the page.
  test::LogCapture logs;
  // Uses the same settings as the first component, which is still running and holds the port.
  auto second = Component::New(s, logs.logger(), "networkserver", "127.0.0.1:1903");
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(logs.Count("Status server exited"), 1u);
  EXPECT_NE(logs.With("Status server exited")[0].Field("error").find("can not listen"),
            std::string::npos);
}

TEST_F(ComponentTest, StartUpWarningsAndKeyIssuers) {
  test::TempDir dir;
  MakeKeys(dir);
  struct Case {
    std::string tls_version;
    std::string want;
  } cases[] = {
      {"1.0", "TLS 1.0 is not served: the minimum TLS version is 1.2"},
      {"1.1", "TLS 1.1 is not served"},
      {"2.0", "Could not recognize TLS version 2.0"},
  };
  for (const Case& tc : cases) {
    test::LogCapture logs;
    config::MemoryReader s = Settings(dir, "broker-1");
    s.Set("min-tls-version", tc.tls_version);
    // Two servers, so that a key without an issuer is ambiguous, and one of them on plain HTTP to
    // trigger that warning. Their keys can not be fetched from these addresses, yet New succeeds,
    // since a failed fetch is only logged.
    s.Set("auth-servers",
          config::StringMap{{"a", "http://127.0.0.1:1"}, {"b", "https://127.0.0.1:1"}});
    auto c = Component::New(s, logs.logger(), "networkserver", "127.0.0.1:1903");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_NE(logs.All().find(tc.want), std::string::npos) << logs.All();
    EXPECT_NE(logs.All().find("plain HTTP"), std::string::npos) << logs.All();
    // A key without issuer could be either server's: it goes to none.
    Result<std::string> t = (*c)->ExchangeAppKeyForToken("app", "secret");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "Auth server \"\" not registered");
  }
}

TEST_F(ComponentTest, UnreadableRootsAndMissingKeysEndStartUp) {
  test::TempDir dir;
  // The directory is still empty, so New fails for lack of a key pair. The keys are made
  // afterwards so that the second attempt gets as far as the root certificates.
  auto none = Component::New(Settings(dir, "broker-1"), log::Noop(), "networkserver", "b:1902");
  EXPECT_FALSE(none.ok());
  MakeKeys(dir);
  ASSERT_TRUE(utils::security::WriteFileAtomic(dir.Path("ca.cert"), "no certificate", 0644).ok());
  auto c = Component::New(Settings(dir, "broker-1"), log::Noop(), "networkserver", "b:1902");
  ASSERT_FALSE(c.ok());
  // The message names the cleaned form of the path, so the expected text is passed through the
  // same function.
  EXPECT_EQ(c.error().message(), "Could not add root certificates from " +
                                     utils::security::CleanPath(dir.Path("ca.cert")));
}

TEST_F(ComponentTest, NetworkTokensAndContext) {
  test::TempDir dir;
  MakeKeys(dir);
  auto c = Component::New(Settings(dir, "broker-1"), log::Noop(), "networkserver", "b:1902");
  ASSERT_TRUE(c.ok());
  const Announcement& id = (*c)->Identity();
  EXPECT_FALSE(id.PublicKey.empty());
  EXPECT_FALSE(id.Certificate.empty());
  // An empty token asks for a fresh network token; a non-empty one, such as "given" below, is
  // passed on unchanged and unchecked.
  rpc::crvctx::Context ctx = (*c)->GetContext("");
  const std::string* token = ctx.outgoing().First("token");
  ASSERT_NE(token, nullptr);
  // Verifying with the announced public key shows that the announcement and the signing key belong
  // together, which is what another component relies on.
  auto claims = utils::security::ValidateJWT(*token, id.PublicKey);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->Issuer, "broker-1");
  // The token is not bound to a particular callee: the subject is the component's own ID, the same
  // as the issuer.
  EXPECT_EQ(claims->Subject, "broker-1");
  EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 40);
  EXPECT_EQ(*ctx.outgoing().First("service-name"), "networkserver");
  EXPECT_EQ(*ctx.outgoing().First("net-address"), "b:1902");
  EXPECT_EQ(*(*c)->GetContext("given").outgoing().First("token"), "given");
  EXPECT_FALSE((*c)->Announce().ok());  // no discovery client

  config::MemoryReader plain = Settings(dir, "broker-2");
  plain.Set("tls", false);
  auto p = Component::New(plain, log::Noop(), "networkserver", "b:1902");
  ASSERT_TRUE(p.ok());
  // The certificate file is in the directory, but it is announced only when "tls" is on.
  EXPECT_TRUE((*p)->Identity().Certificate.empty());
}

TEST_F(ComponentTest, FullWorkerQueueAnswersUnavailableAtOnce) {
  test::TempDir dir;
  MakeKeys(dir);
  Options o;
  o.worker_threads = 1;
  // The limit counts admitted tasks, so the one blocked below uses it up and the next submission
  // is refused, not queued.
  o.worker_queue = 1;
  auto c = Component::New(Settings(dir, "broker-1"), log::Noop(), "broker", "b:1902", o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE((*c)->Workers()
                  .TrySubmit([&] {
                    std::unique_lock l(mu);
                    // Waiting on the flag and not on the bare notification means that a release
                    // set before the worker gets here is not missed.
                    cv.wait(l, [&] { return release; });
                  })
                  .ok());
  // The routers were never fetched: the check needs a worker, and none is free.
  std::optional<Result<Component::AnnouncementPtr>> got;
  (*c)->ValidateNetworkContext(rpc::crvctx::Context().WithIncomingMetadata(
                                   rpc::crvctx::Metadata{{"id", "r"}, {"service-name", "router"}}),
                               [&](Result<Component::AnnouncementPtr> r) { got = std::move(r); });
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // Checked without any waiting: the refusal came on this thread, before ValidateNetworkContext
  // returned, and without the usual 1 s delay.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().root().Is(utils::errors::Type::kUnavailable)) << got->error().message();
}

// Without "monitor-servers" the monitor client has no server; with one, what a component client
// sends arrives there.
TEST_F(ComponentTest, MonitorServersFromSettings) {
  test::TempDir dir;
  MakeKeys(dir);
  auto none = Component::New(Settings(dir, "router-1"), log::Noop(), "networkserver", "r:1901");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE((*none)->Monitor().servers().empty());

  test::MonitorStandIn noc;
  ASSERT_EQ(noc.error(), "");
  config::MemoryReader s = Settings(dir, "router-2");
  s.Set("monitor-servers", config::StringMap{{"noc-insecure", noc.target()}});
  auto c = Component::New(s, log::Noop(), "networkserver", "r:1901");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Monitor().servers(), std::vector<std::string>{"noc-insecure"});
  auto router = (*c)->Monitor().RouterClient((*c)->Context());
  auto status = std::make_shared<api::router::Status>();
  status->ConnectedGateways = 12;
  router->Send(status);
  // Sending does not wait for the server, so the test waits for the message to arrive before it
  // looks at the content.
  ASSERT_TRUE(noc.WaitFor([&] { return noc.Got("RouterStatus").size() == 1; }));
  EXPECT_EQ(noc.Got("RouterStatus")[0], status->String());
  router->Close();
}

// The start-up steps: lower priorities first; the built-in ones (trace identity, status page)
// at 0; the first error ends New before the later steps.
TEST_F(ComponentTest, InitFuncsRunByPriorityAndTheFirstErrorStops) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> steps;
    void Add(std::string step) {
      std::lock_guard l(mu);
      steps.push_back(std::move(step));
    }
    std::vector<std::string> Take() {
      // Hands over the steps and empties the list, so each New is compared with its own steps
      // only.
      std::lock_guard l(mu);
      return std::exchange(steps, {});
    }
  };
  // Registered steps can not be removed, so the static initialiser adds them once even if the test
  // is repeated in one process. The record is never freed because the steps keep pointing to it.
  static auto* seen = [] {
    auto* record = new Seen;
    // The steps stay registered for the whole process: they act only on this test's components.
    auto traced = [](const Component& c) {
      // Starting from a null trace makes a new one, which carries the identity set for the
      // process; the cast picks the overload. Comparing it with the component's ID tells whether
      // the trace identity step has already run for this component.
      return api::trace::WithEvent(static_cast<const api::trace::Trace*>(nullptr), "probe")
                 ->ServiceID == c.Identity().ID;
    };
    // Registered first but expected last, so the result can not come from the order of
    // registration.
    Component::RegisterInitFunc(1, [record, traced](Component& c, const config::Reader&) -> Status {
      // rfind from position 0 is a prefix test: components of other tests, such as "broker-1",
      // pass through without being recorded.
      if (c.Identity().ID.rfind("init-", 0) != 0) return {};
      record->Add(traced(c) ? "late, traced" : "late");
      return {};
    });
    Component::RegisterInitFunc(-1,
                                [record, traced](Component& c, const config::Reader&) -> Status {
                                  if (c.Identity().ID.rfind("init-", 0) != 0) return {};
                                  record->Add(traced(c) ? "early, traced" : "early");
                                  if (c.Identity().ID == "init-fails")
                                    return utils::errors::New("no start today");
                                  return {};
                                });
    // Same priority as the step before it, so it runs second, and not at all when that step fails.
    Component::RegisterInitFunc(-1, [record](Component& c, const config::Reader&) -> Status {
      if (c.Identity().ID.rfind("init-", 0) != 0) return {};
      record->Add("early, second");
      return {};
    });
    return record;
  }();

  // A fresh ID per run, so that a repeated run does not find its own trace identity.
  static int run = 0;
  const std::string ok_id = "init-ok-" + std::to_string(++run);
  test::TempDir dir;
  MakeKeys(dir);
  auto c = Component::New(Settings(dir, ok_id), log::Noop(), "networkserver", "n:1903");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The steps at -1 run before the trace identity is set at 0 and so report no trace; the step at
  // 1 runs after it and does.
  EXPECT_EQ(seen->Take(), (std::vector<std::string>{"early", "early, second", "late, traced"}));
  auto t = api::trace::WithEvent(static_cast<const api::trace::Trace*>(nullptr), "after");
  EXPECT_EQ(t->ServiceName, "networkserver");
  EXPECT_EQ(t->ServiceID, ok_id);

  config::MemoryReader s = Settings(dir, "init-fails");
  // The port is configured here only to show at the end that nothing listens on it.
  const int port = WithStatusPage(s);
  auto failed = Component::New(s, log::Noop(), "networkserver", "n:1903");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no start today");
  EXPECT_EQ(seen->Take(), std::vector<std::string>{"early"});
  // Neither built-in step ran: the trace identity is the earlier one, and no status page.
  EXPECT_EQ(api::trace::WithEvent(static_cast<const api::trace::Trace*>(nullptr), "x")->ServiceID,
            ok_id);
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(1s);
  // A failed connection gives an empty result, which converts to false; any HTTP answer, even a
  // 503, would convert to true and fail the test.
  EXPECT_FALSE(http.Get("/healthz"));
}

}  // namespace
}  // namespace crv::core::component
