#include "core/networkserver/rpc.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "account/claims/claims.h"
#include "core/networkserver/manager_rpc.h"
#include "core/networkserver/server_test_util.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/rpc/loopback.h"
#include "utils/security/jwt.h"
#include "utils/security/keys.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace crv::core::networkserver {
namespace {

// The heap the process holds, as its allocator counts it (freed memory the sanitizer keeps
// aside for a while is not counted).
std::size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

using account::claims::Claims;
using account::claims::Right;
using rpc::crvctx::Metadata;
using rpc::server::Context;
using utils::errors::Code;
using utils::security::PrivateKey;

constexpr std::string_view kBroker = "broker-1";

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

class RPCTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    other_key_ = new PrivateKey(EVP_EC_gen("P-256"));
    account_key_ = new PrivateKey(EVP_EC_gen("P-256"));
  }
  static void TearDownTestSuite() {
    delete other_key_;
    delete account_key_;
  }

  // The services on loopback as the command starts them: the component's server settings and
  // links, its worker pool and timers, its key for the broker's tokens and its account servers.
  void Start(component::Options o = {.worker_threads = 4}) {
    component_ = NewComponent(*utils::security::PublicPEM(*account_key_), o);
    ASSERT_TRUE(component_);
    ns_key_ = OwnKey();
    ASSERT_TRUE(ns().Init(*component_).ok());
    EXPECT_EQ(component_->GetStatus(), component::kHealthy);
    EXPECT_EQ(accounts_->Count("/key"), 1);  // fetched once at start-up
    rpc::server::ServerBuilder b;
    int port = 0;
    component_->ServerOptions(b, "127.0.0.1:0", &port);
    ASSERT_TRUE(ns().RegisterRPC(b).ok());
    ASSERT_TRUE(ns().RegisterManager(b).ok());
    auto server = b.BuildAndStart();
    ASSERT_TRUE(server.ok()) << server.error().message();
    grpc_ = std::move(*server);
    component_->RegisterRPC(*grpc_);
    target_ = "127.0.0.1:" + std::to_string(port);
    conn_.emplace(::grpc::CreateChannel(target_, ::grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now());
    if (server_) server_->Shutdown();
    // No task of the pool outlives the server it calls.
    if (component_) component_->Workers().Stop();
    grpc_.reset();
    server_.reset();
    ServerTest::TearDown();
  }

  std::string BrokerToken(std::string_view id, const PrivateKey& key) const {
    return *utils::security::BuildJWT(id, std::chrono::hours(1), key, clock_.Wall());
  }
  std::string AccountToken(std::string subject, std::vector<std::string> apps) const {
    Claims c;
    c.Issuer = "account";
    c.Subject = std::move(subject);
    c.ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                      (clock_.Wall() + std::chrono::hours(1)).time_since_epoch())
                      .count();
    for (const std::string& app : apps) {
      c.Scope.push_back("apps:" + app);
      c.Apps[app] = {Right{"devices"}};
    }
    return *account::claims::Sign(utils::security::JWSAlgorithm::kES256, account::claims::ToJSON(c),
                                  *account_key_);
  }
  static Context With(Metadata md) { return Context().WithOutgoingMetadata(std::move(md)); }
  Context User(std::vector<std::string> apps = {"app"}, std::string subject = "user") const {
    return With({{"token", AccountToken(std::move(subject), std::move(apps))}});
  }
  static lw::DeviceIdentifier ID() { return {.AppEUI = kAppEUI, .DevEUI = kDevEUI}; }
  static lw::Device NewDevice(std::string app_id) {
    lw::Device d;
    d.AppEUI = kAppEUI;
    d.DevEUI = kDevEUI;
    d.AppID = std::move(app_id);
    d.DevID = "dev";
    return d;
  }

  // The code and the text the caller sees; OK and empty on success.
  template <class T>
  static std::pair<Code, std::string> Outcome(const Result<T>& r) {
    if (r.ok()) return {Code::kOK, ""};
    return {r.error().status_code(), r.error().status_message()};
  }

  static inline PrivateKey* other_key_ = nullptr;
  static inline PrivateKey* account_key_ = nullptr;
  PrivateKey ns_key_;
  std::unique_ptr<rpc::server::Server> grpc_;
  std::string target_;
  std::optional<rpc::server::Connection> conn_;
};

TEST_F(RPCTest, EveryServiceChecksItsCallers) {
  Put(Sample());
  Start();
  const std::string broker = BrokerToken(kBroker, ns_key_);
  struct Caller {
    std::string name;
    Metadata md;
  };
  const std::vector<Caller> callers = {
      {"broker", {{"id", kBroker}, {"token", broker}}},
      {"foreign key", {{"id", kBroker}, {"token", BrokerToken(kBroker, *other_key_)}}},
      {"sub not id", {{"id", "broker-2"}, {"token", broker}}},
      {"two ids", {{"id", kBroker}, {"id", kBroker}, {"token", broker}}},
      {"account", {{"id", kBroker}, {"token", AccountToken("user", {"app"})}}},
      {"none", {}},
  };
  // Per service, per caller: the code and a part of the text the caller gets.
  struct Want {
    Code code;
    std::string text;
  };
  const Want ok{Code::kOK, ""};
  const Want unverified{Code::kPermissionDenied, "unable to parse token"};
  const std::vector<std::pair<std::string, std::vector<Want>>> table = {
      {"NetworkServer",
       {ok,
        {Code::kUnknown, "Unable to verify JWT"},
        {Code::kInvalidArgument, "token was issued for a different component id"},
        {Code::kInvalidArgument, "id missing"},
        {Code::kUnknown, "Unable to verify JWT"},
        {Code::kInvalidArgument, "id missing"}}},
      {"DeviceManager",
       {unverified,
        unverified,
        unverified,
        unverified,
        ok,
        {Code::kUnknown, "Metadata does not contain token"}}},
      {"NetworkServerManager",
       {unverified,
        unverified,
        unverified,
        unverified,
        ok,
        {Code::kUnknown, "No access: context: Metadata does not contain token"}}},
      {"DevAddrManager", {ok, ok, ok, ok, ok, ok}},
  };
  api::networkserver::NetworkServerClient ns(*conn_);
  lw::DeviceManagerClient devices(*conn_);
  api::networkserver::NetworkServerManagerClient manager(*conn_);
  lw::DevAddrManagerClient addrs(*conn_);
  for (const auto& [service, wants] : table) {
    for (std::size_t i = 0; i < callers.size(); ++i) {
      SCOPED_TRACE(service + " / " + callers[i].name);
      const Context ctx = With(callers[i].md);
      std::pair<Code, std::string> got;
      if (service == "NetworkServer") {
        api::networkserver::DevicesRequest req;
        req.DevAddr = kAddr;
        got = Outcome(ns.GetDevices(ctx, req, test::Within()));
      } else if (service == "DeviceManager") {
        got = Outcome(devices.GetDevice(ctx, ID(), test::Within()));
      } else if (service == "NetworkServerManager") {
        got = Outcome(manager.GetStatus(ctx, {}, test::Within()));
      } else {
        got = Outcome(addrs.GetPrefixes(ctx, {}, test::Within()));
      }
      EXPECT_EQ(got.first, wants[i].code) << got.second;
      EXPECT_NE(got.second.find(wants[i].text), std::string::npos) << got.second;
    }
  }
}

TEST_F(RPCTest, CachedBrokerTokenTimesHoldOnEveryCall) {
  Start();
  api::networkserver::NetworkServerClient ns(*conn_);
  const Context ctx = With({{"id", kBroker}, {"token", BrokerToken(kBroker, ns_key_)}});
  api::networkserver::DevicesRequest req;
  req.DevAddr = kAddr;
  ASSERT_TRUE(ns.GetDevices(ctx, req, test::Within()).ok());
  EXPECT_EQ(Outcome(ns.GetDevices(ctx, req, test::Within())).first, Code::kOK);
  clock_.SetWall(clock_.Wall() + std::chrono::hours(2));
  auto late = Outcome(ns.GetDevices(ctx, req, test::Within()));
  EXPECT_NE(late.second.find("Token is expired"), std::string::npos) << late.second;
}

TEST_F(RPCTest, MessageCheckComesBeforeTheStore) {
  Start();
  api::networkserver::NetworkServerClient ns(*conn_);
  const Context ctx = With({{"id", kBroker}, {"token", BrokerToken(kBroker, ns_key_)}});
  broker::DeduplicatedUplinkMessage up = Uplink({});
  up.AppID = "Not An ID!";
  auto got = Outcome(ns.Uplink(ctx, up, test::Within()));
  EXPECT_EQ(got.second.rfind("Invalid Uplink: ", 0), 0u) << got.second;
}

TEST_F(RPCTest, AFullPoolAnswersUnavailable) {
  Start({.worker_threads = 1, .worker_queue = 1});
  // Released on every way out of the test, so a failure cannot leave TearDown waiting on it.
  auto release = std::make_shared<std::latch>(1);
  struct Releaser {
    std::shared_ptr<std::latch> l;
    ~Releaser() { l->count_down(); }
  } releaser{release};
  ASSERT_TRUE(component_->Workers().TrySubmit([release] { release->wait(); }).ok());
  api::networkserver::NetworkServerClient ns(*conn_);
  const Context broker = With({{"id", kBroker}, {"token", BrokerToken(kBroker, ns_key_)}});
  EXPECT_EQ(Outcome(ns.GetDevices(broker, {}, test::Within())).first, Code::kUnavailable);
  lw::DeviceManagerClient devices(*conn_);
  EXPECT_EQ(Outcome(devices.GetDevice(User(), ID(), test::Within())).first, Code::kUnavailable);
}

// A store whose reads throw, as a library under it may.
class ThrowingStore : public device::RedisDeviceStore {
 public:
  using RedisDeviceStore::RedisDeviceStore;
  Result<std::vector<std::optional<device::Device>>> ListForAddress(const types::DevAddr&) override {
    std::string().reserve(std::string().max_size() + 1);  // std::length_error
    return std::vector<std::optional<device::Device>>{};
  }
  Result<device::Device> Get(const types::AppEUI&, const types::DevEUI&) override {
    throw std::bad_alloc();
  }
};

TEST_F(RPCTest, ACallWhoseWorkThrowsAnswersInternalAndTheServerGoesOn) {
  store_ = std::make_shared<ThrowingStore>(client_, Prefix("ns"), clock_);
  Start();
  api::networkserver::NetworkServerClient ns(*conn_);
  const Context broker = With({{"id", kBroker}, {"token", BrokerToken(kBroker, ns_key_)}});
  lw::DeviceManagerClient devices(*conn_);
  lw::DevAddrManagerClient addrs(*conn_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    api::networkserver::DevicesRequest req;
    req.DevAddr = kAddr;
    EXPECT_EQ(Outcome(ns.GetDevices(broker, req, test::Within())).first, Code::kInternal);
    EXPECT_EQ(Outcome(devices.GetDevice(User(), ID(), test::Within())).first, Code::kInternal);
    EXPECT_EQ(Outcome(addrs.GetPrefixes(User(), {}, test::Within())).first, Code::kOK);
  }
  EXPECT_EQ(component_->Workers().failures(), 4u);
}

// Uplinks of nothing but empty gateway_metadata entries (three bytes each on the wire, a whole
// struct each decoded), eight at once and with no metadata at all: the largest the framework
// takes by default is refused unread, one just under the server's limit in its decode, and the
// heap never grows by more than a small multiple of what came in.
TEST_F(RPCTest, UplinksOfEmptyEntriesTakeLittleMemory) {
  Start();
  const auto entries = [](std::size_t bytes) {
    std::string s;
    s.reserve(bytes);
    while (s.size() + 3 <= bytes) s.append("\xB2\x01\x00", 3);  // field 22, length 0
    return s;
  };
  struct Case {
    std::size_t bytes;
    Code code;
    std::string text;
  };
  const Case cases[] = {
      {(4u << 20) - 16, Code::kResourceExhausted, ""},
      {NetworkServer::kMaxRequestBytes - 16, Code::kInternal,
       "proto: message needs too much memory to decode"},
  };
  ::grpc::GenericStub stub(::grpc::CreateChannel(target_, ::grpc::InsecureChannelCredentials()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string payload = entries(c.bytes);
    ::grpc::Slice slice(payload.data(), payload.size());
    const ::grpc::ByteBuffer request(&slice, 1);

    const std::size_t before = HeapBytes();
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
      while (sampling.load()) {
        peak.store(std::max(peak.load(), HeapBytes()));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    constexpr int kCalls = 8;
    std::vector<std::unique_ptr<::grpc::ClientContext>> contexts;
    std::vector<::grpc::ByteBuffer> answers(kCalls);
    std::vector<::grpc::Status> statuses(kCalls);
    std::latch done(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      contexts.push_back(std::make_unique<::grpc::ClientContext>());
      contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      stub.UnaryCall(contexts.back().get(), "/networkserver.NetworkServer/Uplink", {}, &request,
                     &answers[i], [&, i](::grpc::Status st) {
                       statuses[i] = std::move(st);
                       done.count_down();
                     });
    }
    done.wait();
    sampling = false;
    sampler.join();
    for (const ::grpc::Status& st : statuses) {
      EXPECT_EQ(static_cast<int>(st.error_code()), static_cast<int>(c.code)) << st.error_message();
      if (!c.text.empty()) {
        EXPECT_EQ(st.error_message(), c.text);
      }
    }
    RecordProperty("heap_growth_" + std::to_string(c.bytes), std::to_string(peak.load() - before));
    EXPECT_LT(peak.load() - before, std::size_t{200} << 20);
  }
}

TEST_F(RPCTest, RightsHoldOnTheMessageAndOnTheStoredApplication) {
  device::Device b = Sample();
  b.app_id = "app-b";
  Put(b);
  Start();
  lw::DeviceManagerClient devices(*conn_);
  const std::string denied_b = "No \"devices\" rights to Application \"app-b\"";
  // A token for app-a cannot take over app-b's device by naming app-a.
  auto set = Outcome(devices.SetDevice(User({"app-a"}), NewDevice("app-a"), test::Within()));
  EXPECT_EQ(set.first, Code::kPermissionDenied);
  EXPECT_NE(set.second.find(denied_b), std::string::npos) << set.second;
  // Nor name app-b without its rights.
  set = Outcome(devices.SetDevice(User({"app-a"}), NewDevice("app-b"), test::Within()));
  EXPECT_NE(set.second.find(denied_b), std::string::npos) << set.second;
  for (auto got : {Outcome(devices.GetDevice(User({"app-a"}), ID(), test::Within())),
                   Outcome(devices.DeleteDevice(User({"app-a"}), ID(), test::Within()))}) {
    EXPECT_EQ(got.first, Code::kPermissionDenied);
    EXPECT_NE(got.second.find(denied_b), std::string::npos) << got.second;
  }
  EXPECT_EQ(Stored().app_id, "app-b");
  // The owner's token reaches it.
  auto got = devices.GetDevice(User({"app-b"}, "owner"), ID(), test::Within());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->AppID, "app-b");
  EXPECT_TRUE(devices.DeleteDevice(User({"app-b"}, "owner"), ID(), test::Within()).ok());
  EXPECT_EQ(Outcome(devices.GetDevice(User({"app-b"}, "owner"), ID(), test::Within())).first,
            Code::kNotFound);
}

// A device of app-b registered while a caller with rights on app-a only sets the same EUIs: the
// rights are checked on the record the save is conditional on, so app-b's device stays.
TEST_F(RPCTest, RightsHoldOnTheRecordTheSaveReplaces) {
  auto held = std::make_shared<HeldStore>(store_, HeldStore::kSet);
  served_ = held;
  Start();
  lw::DeviceManagerClient devices(*conn_);
  std::promise<Result<api::runtime::Empty>> answer;
  devices.SetDevice(
      User({"app-a"}), NewDevice("app-a"),
      [&](Result<api::runtime::Empty> r) { answer.set_value(std::move(r)); }, test::Within());
  HeldStore::Releaser releaser{*held};
  ASSERT_TRUE(held->WaitReached()) << "the set never reached its save";
  device::Device b = Sample();
  b.app_id = "app-b";
  Put(b);
  held->Release();
  auto got = Outcome(answer.get_future().get());
  EXPECT_EQ(got.first, Code::kPermissionDenied) << got.second;
  EXPECT_EQ(Stored().app_id, "app-b");
}

// The server goes while calls run on the pool and callers wait for their rate on the timer: its
// Shutdown answers the waiting ones and waits for the running ones, so nothing runs on freed
// memory (the sanitizers watch), whatever the pool and the timers, which outlive it, do next.
TEST_F(RPCTest, ShutsDownUnderLoad) {
  Put(Sample());
  Start();
  lw::DeviceManagerClient devices(*conn_);
  api::networkserver::NetworkServerClient broker(*conn_);
  const Context as_broker = With({{"id", kBroker}, {"token", BrokerToken(kBroker, ns_key_)}});
  const Context user = User();
  // Shared with the callbacks, which may come after the test's frame went.
  auto answered = std::make_shared<std::atomic<int>>(0);
  constexpr int kCalls = 40;
  const auto batch = [&](std::uint32_t first) {
    for (std::uint32_t i = 0; i < kCalls; ++i) {
      broker.Uplink(
          as_broker, Uplink({.f_cnt = first + i}),
          [answered](Result<broker::DeduplicatedUplinkMessage>) { ++*answered; }, test::Within());
    }
  };
  const auto get = [&](int n) {
    for (int i = 0; i < n; ++i) {
      devices.GetDevice(
          user, ID(), [answered](Result<lw::Device>) { ++*answered; }, test::Within());
    }
  };
  // Five take the bucket's tokens; 600 ms on, the refill is 400 ms away: five more wait for it on
  // the timer.
  get(5);
  ASSERT_TRUE(test::Eventually([&] { return answered->load() == 5; }));
  clock_.Advance(std::chrono::milliseconds(600));
  get(5);
  batch(100);
  ASSERT_TRUE(test::Eventually(
      [&] { return answered->load() == 5 + kCalls && component_->Workers().pending() == 0; }));
  batch(1000);  // under way as the server goes

  grpc_->Shutdown(std::chrono::system_clock::now());
  server_->Shutdown();
  server_.reset();
  clock_.Advance(std::chrono::seconds(1));  // the waits were answered: nothing fires
  component_->Workers().Stop();
  EXPECT_TRUE(test::Eventually([&] { return answered->load() == 10 + 2 * kCalls; }));
}

TEST_F(RPCTest, SixthCallInASecondWaitsOnTheTimerOrIsRefused) {
  Put(Sample());
  Start();
  lw::DeviceManagerClient devices(*conn_);
  const Context user = User();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Outcome(devices.GetDevice(user, ID(), test::Within())).first, Code::kOK) << i;
  }
  // The next token comes in 1 s: beyond the 500 ms a caller may wait.
  auto sixth = Outcome(devices.GetDevice(user, ID(), test::Within()));
  EXPECT_EQ(sixth.first, Code::kResourceExhausted);
  EXPECT_EQ(sixth.second, "Rate limit for client \"user\" reached");
  // Another subject has a bucket of its own.
  EXPECT_EQ(Outcome(devices.GetDevice(User({"app"}, "other"), ID(), test::Within())).first,
            Code::kOK);

  // 600 ms on, the refill is 400 ms away: the call waits for it on the timer.
  clock_.Advance(std::chrono::milliseconds(600));
  std::promise<Result<lw::Device>> answer;
  devices.GetDevice(
      user, ID(), [&](Result<lw::Device> r) { answer.set_value(std::move(r)); }, test::Within());
  auto waiting = answer.get_future();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The call reaches its timer on a worker; move the clock once it is there.
  for (int i = 0;
       i < 200 && waiting.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
       ++i) {
    clock_.Advance(std::chrono::milliseconds(400) / 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Outcome(waiting.get()).first, Code::kOK);
}

TEST_F(RPCTest, RegistrationsStayClosedWhenTheVariableGoesAway) {
  Put(Sample());
  ::setenv(std::string(kDisableRegistrationsEnv).c_str(), "true", 1);
  env_ = config::ProcessEnv;
  Server();
  ::unsetenv(std::string(kDisableRegistrationsEnv).c_str());
  Start();
  lw::DeviceManagerClient devices(*conn_);
  lw::Device stored = NewDevice("app");
  stored.FCntUp = 9;
  EXPECT_TRUE(devices.SetDevice(User(), stored, test::Within()).ok());
  EXPECT_EQ(Stored().f_cnt_up, 9u);
  lw::Device fresh = NewDevice("app");
  fresh.DevEUI = test::FromHex<types::DevEUI>("0102030405060709");
  EXPECT_EQ(Outcome(devices.SetDevice(User(), fresh, test::Within())).first,
            Code::kPermissionDenied);
  EXPECT_FALSE(store_->Get(kAppEUI, fresh.DevEUI).ok());
}

TEST_F(RPCTest, ScrapesAndStatusNeverTouchRedis) {
  Put(Sample());
  device::DeviceGauge gauge;
  gauge.AddStore(store_);
  Server({.gauge = &gauge});
  Start({.worker_threads = 2});
  // The first refresh runs on the pool at start.
  for (int i = 0; i < 500 && gauge.Value() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(gauge.Value(), 1);
  api::networkserver::NetworkServerManagerClient manager(*conn_);
  const std::uint64_t before = client_->RoundTrips();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(gauge.Value(), 1);
    EXPECT_TRUE(manager.GetStatus(User(), {}, test::Within()).ok());
  }
  EXPECT_EQ(client_->RoundTrips(), before);
  // A minute on, the timer refreshes it again: a SCAN, on a worker.
  ASSERT_TRUE(store_->Delete(kAppEUI, kDevEUI).ok());
  clock_.Advance(ManagerRPC::kGaugeRefresh);
  for (int i = 0; i < 500 && gauge.Value() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(gauge.Value(), 0);
}

}  // namespace
}  // namespace crv::core::networkserver
