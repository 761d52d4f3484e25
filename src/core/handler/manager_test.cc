// The application manager over gRPC among real components on loopback (discovery, broker,
// network server), with a stand-in account server for access keys: the access check and its
// limits, the device, application and address calls, the dry runs and simulated uplinks, and the
// JSON gateway in front of it all.

#include "core/handler/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/handler/routes/routes.h"
#include "api/pool/dial.h"
#include "config/memory_reader.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "core/proxy/proxy.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/gateway/http_server.h"
#include "grpc/gateway/http_test_util.h"
#include "grpc/gateway/router.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/accountserver/account_server.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/network/network.h"
#include "testing/redis_fixture.h"

namespace crv::core::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace handler_api = ::crv::api::handler;
using rpc::crvctx::Context;
using rpc::server::testing::Within;

// Googletest owns an environment handed to AddGlobalTestEnvironment and deletes it itself, so
// nothing here may. It has to be registered before the tests run, hence the namespace-scope
// initializer; the pointer exists just to make that happen.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

constexpr char kApp[] = "app1";
constexpr char kAccessKey[] = "acct.s3cr3t-access-key";
const types::AppKey kAppKey{{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
                             0xAC, 0xAD, 0xAE, 0xAF, 0xB0}};

// Turns the queue's callback form into a wait with a limit. The promise is shared with the
// callback because set_value may still be returning on another thread when this function is
// already done with its future.
template <class T>
std::optional<T> Next(Queue<T>& q, std::chrono::milliseconds d = 10s) {
  auto got = std::make_shared<std::promise<std::optional<T>>>();
  auto f = got->get_future();
  const auto t = q.Take([got](std::optional<T> v) { got->set_value(std::move(v)); });
  if (f.wait_for(d) != std::future_status::ready) {
    // A successful Cancel withdraws the take, so a later item stays in the queue for the next
    // caller. If Cancel fails, the callback has run or is about to, and the get below waits for
    // its value instead of losing it.
    if (q.Cancel(t)) return std::nullopt;
  }
  return f.get();
}

// Builds the surroundings in SetUp but leaves the handler and its manager to Start, because tests
// choose its options and one of them starts it twice. Tests change state through client_ and look
// at the results through Stored, AtNetworkServer, the sink and the log.
class ManagerTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    // Has to exist before the network: the before_broker hook below runs NewHandler, which reads
    // the account server's URL.
    acct_ = std::make_unique<test::AccountServer>();
    test::network::Options o;
    o.log = logs_.logger();
    // Announced before the broker starts, so that the broker knows the handler.
    o.before_broker = [this](test::network::Network& net) { component_ = NewHandler(net); };
    // High enough that the broker's own limit does not answer in place of the manager's.
    o.broker.client_rate = 100000;
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    ASSERT_EQ(net_->error(), "");
    // After net_, because Token has net_ issue the token. The key stands for the rights "settings"
    // and "devices" on app1, held by a subject of its own, so calls with the key do not use up
    // another caller's limit.
    acct_->AddApp(kApp, kAccessKey, Token({"settings", "devices"}, "key-holder"), 3600);
    storage::redis::Options ro;
    ro.address = address();
    redis_ = std::make_shared<storage::redis::Client>(ro);
  }
  // Takes things down from the outside in: the HTTP front before the gRPC server it calls, the
  // server before the handler whose manager it serves, the handler before the component that the
  // manager refers to. The log is read last, so lines written while stopping are searched too.
  void TearDown() override {
    // Not all tests open the HTTP front, and a failed assertion in Start leaves later members
    // null, so the pointers are tested first.
    if (http_) http_->Stop();
    http_.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    if (handler_) handler_->Shutdown();
    client_.reset();
    ns_.reset();
    server_.reset();
    handler_.reset();
    component_.reset();
    net_.reset();
    // Whatever a test did, no credential reached a log line.
    const std::string all = logs_.All();
    // The fragment catches a key logged without its prefix, and the two letter cases of the AppKey
    // catch either way of printing it as hex.
    for (const std::string& secret :
         {std::string(kAccessKey), std::string("s3cr3t"), kAppKey.String(), ToLower(kAppKey.String())}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
    // Token records what it hands out, including the tokens for direct calls to the network
    // server, so all of them are looked for.
    for (const std::string& t : tokens_) EXPECT_EQ(all.find(t), std::string::npos);
  }

  static std::string ToLower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
    // hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // A handler serving the manager, on a moving manual clock for its limits.
  std::unique_ptr<component::Component> NewHandler(test::network::Network& net) {
    // The identity is the one whose certificate the test's clients dial with. The server that
    // Start builds listens on a free port instead of this address; target_ holds the real one.
    return net.NewPeer("handler", "handler-1", "127.0.0.1:1904", &identity_,
                       {{"acct", acct_->url()}});
  }

  // May be called again once server_, handler_ and component_ have been reset: the new handler
  // finds the earlier data, since the stores use the same Redis prefix. A failed assertion here
  // returns from Start alone, and the calling test goes on.
  void Start(bool registrations_disabled = false) {
    // The first time, the component already exists from the before_broker hook. After a test has
    // reset it, a new one joins the network that is still running.
    if (!component_) component_ = NewHandler(*net_);
    ASSERT_NE(component_, nullptr);
    Options options;
    options.clock = &clock_;
    // Answers for the process environment, so the switch belongs to this one handler and does not
    // leak into other tests. Names other than the one compared here read as unset.
    options.manager.env = [registrations_disabled](const std::string& name) {
      return name == "DISABLE_DEVICE_REGISTRATIONS" && registrations_disabled
                 ? std::optional<std::string>("True")
                 : std::nullopt;
    };
    handler_ = std::make_unique<Handler>(
        device::NewRedisDeviceStore(redis_, Prefix("handler")),
        application::NewRedisApplicationStore(redis_, Prefix("handler")),
        config::MemoryReader{{std::string(kBrokerIDKey), "broker-1"}}, options);
    sink_ = std::make_shared<Sink>();  // a closed fan-out closes its sinks
    handler_->AddSink(sink_);
    ASSERT_TRUE(handler_->Init(*component_).ok());
    rpc::server::ServerBuilder b;
    int port = 0;
    component_->ServerOptions(b, "127.0.0.1:0", &port);
    // After Init, because the manager uses the handler's component, stores and broker link, and
    // before BuildAndStart, because gRPC takes no services once the server is built.
    ASSERT_TRUE(handler_->RegisterManager(b).ok());
    auto built = b.BuildAndStart();
    ASSERT_TRUE(built.ok()) << built.error().message();
    server_ = std::move(*built);
    component_->RegisterRPC(*server_);
    // The builder fills in port when the server starts, so the target cannot be put together any
    // earlier.
    target_ = "127.0.0.1:" + std::to_string(port);
    // Outside the component: its pool would add the handler's own token to every call.
    auto conn = api::pool::DialWithCert(target_, identity_.cert);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    client_ = std::make_unique<handler_api::ApplicationManagerClient>(*conn);
    auto bconn = component_->Pool().DialSecure(net_->broker_target());
    ASSERT_TRUE(bconn.ok());
    // Reaches the network server's devices without passing through the manager, so a test can
    // check what the manager left there or remove a device behind its back.
    ns_ = std::make_unique<lorawan_api::DeviceManagerClient>(*bconn);
  }

  // A token of a subject of its own: the limits per subject stay out of the way.
  std::string Token(std::vector<std::string> rights, std::string subject = "") {
    // Unnamed callers become "user-1", "user-2" and so on. Passing a name makes several calls
    // share one subject's limit, as the rate limit test does with "alice". Unlike As, this does
    // not move the clock.
    if (subject.empty()) subject = "user-" + std::to_string(++subjects_);
    std::string list;
    // The first right opens with a quote, later ones with a comma and a quote, so {"settings",
    // "devices"} becomes "settings","devices" in the JSON list. Both applications get the same
    // list, so a refusal for app2 has a cause other than the token's rights.
    for (const auto& r : rights) list += (list.empty() ? "\"" : ",\"") + r + "\"";
    std::string t = net_->AccountToken(
        R"({"iss":"master","sub":")" + subject +
        R"(","exp":4102444800,"scope":["apps:app1","apps:app2"],"apps":{"app1":[)" + list +
        R"(],"app2":[)" + list + "]}}");
    // Kept for TearDown, which checks that none of them was logged.
    tokens_.push_back(t);
    return t;
  }
  // The default rights cover all that the manager asks for in these tests; a test passes fewer to
  // see a refusal. Building the context moves the clock, so a context made early and used late
  // does not give its call full buckets.
  Context As(std::vector<std::string> rights = {"settings", "devices", "delete"}) {
    // Each call a second later: the per-application and per-address buckets are full again.
    clock_.Advance(2s);
    return rpc::crvctx::OutgoingContextWithToken(Context(), Token(std::move(rights)));
  }
  // Sends an access key in place of a token, which the manager has to exchange at the account
  // server. It moves the clock as As does.
  Context WithKey(std::string_view key) {
    clock_.Advance(2s);
    return rpc::crvctx::OutgoingContextWithMergedMetadata(Context(), {{"key", key}});
  }

  // eui is the last byte of both the DevEUI and the DevAddr, while the AppEUI is the same for all
  // devices. Different values therefore give devices that can stand side by side: 2 gives DevEUI
  // 0000000000000002. The same value under another DevID gives a twin that must be refused.
  static handler_api::Device NewDevice(std::string dev_id, std::uint8_t eui) {
    handler_api::Device d;
    d.AppID = kApp;
    d.DevID = std::move(dev_id);
    lorawan_api::Device l;
    l.AppID = kApp;
    l.DevID = d.DevID;
    l.AppEUI = types::AppEUI{{0x70, 0xB3, 0xD5, 0x7E, 0xF0, 0, 0, 1}};
    l.DevEUI = types::DevEUI{{0, 0, 0, 0, 0, 0, 0, eui}};
    l.AppKey = kAppKey;
    l.DevAddr = types::DevAddr{{0x26, 0x01, 0, eui}};
    l.NwkSKey = types::NwkSKey{};
    l.AppSKey = types::AppSKey{};
    d.DeviceChoice = handler_api::Device_LoRaWANDevice{api::runtime::Ptr<lorawan_api::Device>(l)};
    return d;
  }
  // Returns a reference into d, so assigning through it changes the device to be sent. std::get
  // throws when the choice holds another kind; NewDevice sets this one.
  static lorawan_api::Device& LoRaWAN(handler_api::Device& d) {
    return *std::get<handler_api::Device_LoRaWANDevice>(d.DeviceChoice).LoRaWANDevice;
  }
  // ASSERT in a helper returns from the helper alone: after a failure here the test still runs on,
  // and its later errors follow from this one.
  void Register(const std::string& app = kApp) {
    handler_api::ApplicationIdentifier id;
    id.AppID = app;
    auto r = client_->RegisterApplication(As(), id, Within(30s));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void Put(const handler_api::Device& d) {
    auto r = client_->SetDevice(As(), d, Within(30s));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Takes the event of this change out of the sink, so that a test which later waits for an
    // event gets the one it caused itself.
    ASSERT_TRUE(Next(sink_->Events()).has_value());
  }
  // Asks the network server directly. The error comes back as a gRPC error, so callers pass it
  // through FromGRPCError before asking whether it means "not found".
  Result<lorawan_api::Device> AtNetworkServer(const handler_api::Device& d) {
    // LoRaWAN takes a device it may change, and d is const, hence the copy.
    handler_api::Device copy = d;
    lorawan_api::DeviceIdentifier id;
    id.AppEUI = LoRaWAN(copy).AppEUI;
    id.DevEUI = LoRaWAN(copy).DevEUI;
    return ns_->GetDevice(rpc::crvctx::OutgoingContextWithToken(Context(), Token({"devices"})), id,
                          Within(30s));
  }
  // Reads Redis through a second store under the manager's prefix. Going through the manager's
  // GetDevice would disturb what is being looked at, since that call registers a missing device at
  // the network server again.
  Result<device::Device> Stored(const std::string& dev_id) {
    return device::NewRedisDeviceStore(redis_, Prefix("handler"))->Get(kApp, dev_id);
  }

  test::network::Identity identity_{"crv-handler-manager"};
  test::LogCapture logs_;
  // Declared ahead of the network and the handler, so that it outlives what reads it. Time for the
  // limits passes when a test or a helper advances it, which makes the number of calls let through
  // exact.
  test::ManualClock clock_;
  std::unique_ptr<test::AccountServer> acct_;
  std::unique_ptr<test::network::Network> net_;
  std::shared_ptr<storage::redis::Client> redis_;
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<component::Component> component_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<rpc::server::Server> server_;
  std::string target_;
  std::unique_ptr<handler_api::ApplicationManagerClient> client_;
  std::unique_ptr<lorawan_api::DeviceManagerClient> ns_;
  std::unique_ptr<rpc::gateway::HttpServer> http_;
  std::vector<std::string> tokens_;
  int subjects_ = 0;
};

// Drops the value, so that calls with different result types fit into one table.
template <class T>
Status St(const Result<T>& r) {
  return r.ok() ? Status() : Status(r.error());
}

handler_api::ApplicationIdentifier AppID(std::string id = kApp) {
  handler_api::ApplicationIdentifier a;
  a.AppID = std::move(id);
  return a;
}

TEST_F(ManagerTest, AccessCheck) {
  Start();
  Register();
  Register("app2");
  struct Row {
    std::string name;
    Context ctx;
    std::string app;
    std::string error;  // empty: allowed
  };
  // The list is evaluated from top to bottom before the loop starts, clock steps included, so the
  // six calls happen at one moment of the manual clock. They fit into the address's burst of 20,
  // and few enough get as far as app1's own limit, so no row fails on a limit.
  const std::vector<Row> rows = {
      {"neither token nor key", (clock_.Advance(2s), Context()), kApp,
       "neither token nor key present"},
      {"empty token, valid key",
       rpc::crvctx::OutgoingContextWithMergedMetadata(WithKey(kAccessKey), {{"token", ""}}), kApp,
       ""},
      {"a key of another application", WithKey(kAccessKey), "app2",
       "Invalid application credentials"},
      {"a made-up key", WithKey("acct.guessed"), kApp, "Invalid application credentials"},
      {"a forged token", rpc::crvctx::OutgoingContextWithToken(Context(), "e30.e30.e30"), kApp,
       "permission denied"},
      {"without the right", As({"devices"}), kApp, R"(No "settings" rights to Application "app1")"},
  };
  for (const Row& row : rows) {
    auto got = client_->GetApplication(row.ctx, AppID(row.app), Within(30s));
    if (row.error.empty()) {
      EXPECT_TRUE(got.ok()) << row.name << ": " << got.error().message();
    } else {
      // ASSERT, because the next line reads error(), which needs a failed result.
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_THAT(got.error().message(), HasSubstr(row.error)) << row.name;
    }
  }
  // One exchange for each row with a key: the valid one, the one for app2 and the made-up one. The
  // first row shows an empty token counts as absent, so its key is used; the forged token is
  // refused without asking the account server for an exchange.
  EXPECT_EQ(acct_->Count("/api/v2/applications/token"), 3);
}

TEST_F(ManagerTest, RateLimitsOnTheManualClock) {
  Start();
  Register();
  Register("app2");
  // Code 8 reaches a client as an internal error naming it.
  auto code = [](const Result<handler_api::Application>& r) {
    // 0 is success, 8 a limit, -1 any other failure, so that a call failing for another reason
    // cannot pass for a limited one.
    if (r.ok()) return 0;
    return r.error().message().find("[ResourceExhausted]") != std::string::npos ? 8 : -1;
  };
  clock_.Advance(2s);
  // One subject: five calls in its second, the sixth would wait past 500 ms.
  const Context alice = rpc::crvctx::OutgoingContextWithToken(Context(), Token({"settings"}, "alice"));
  // The calls use up the five slots of alice and of app2 alike. The subject's limit is checked
  // before the application's, so the refusal of the sixth names the client.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(code(client_->GetApplication(alice, AppID("app2"), Within(30s))), 0);
  auto sixth = client_->GetApplication(alice, AppID("app2"), Within(30s));
  EXPECT_EQ(code(sixth), 8);
  EXPECT_THAT(sixth.error().message(), HasSubstr(R"(Rate limit for client "alice" reached)"));
  // 600 ms on, the next second's slot is 400 ms away: the call waits for it and goes through.
  clock_.Advance(600ms);
  EXPECT_EQ(code(client_->GetApplication(alice, AppID("app2"), Within(30s))), 0);

  // Five subjects on one application, then a sixth; back at the start of a second, so that the
  // next slot is a whole second away.
  clock_.Advance(1400ms);
  // 600 ms and 1400 ms make two whole seconds. The tokens come from Token and not As, so the clock
  // stands still; with a new subject each time, five client buckets give one slot each while
  // app1's gives all five.
  for (int i = 0; i < 5; ++i) {
    const Context ctx = rpc::crvctx::OutgoingContextWithToken(Context(), Token({"settings"}));
    ASSERT_EQ(code(client_->GetApplication(ctx, AppID(), Within(30s))), 0);
  }
  // This subject has not called before, so its own bucket is full and the refusal has to come from
  // the application's.
  auto app = client_->GetApplication(
      rpc::crvctx::OutgoingContextWithToken(Context(), Token({"settings"})), AppID(), Within(30s));
  EXPECT_EQ(code(app), 8);
  EXPECT_THAT(app.error().message(), HasSubstr(R"(Rate limit for application "app1" reached)"));

  // The address: a burst of 20, whatever the caller claims to come from, and before any key is
  // sent to the account server.
  clock_.Advance(2s);
  // Taken before the loop, so that the exchanges of this part can be counted alone.
  const int exchanges = acct_->Count("/api/v2/applications/token");
  int limited = 0;
  for (int i = 0; i < 25; ++i) {
    Context ctx = rpc::crvctx::OutgoingContextWithMergedMetadata(
        Context(), {{"key", "acct.made-up-" + std::to_string(i)},
                    {kClientAddressKey, "10.0.0." + std::to_string(i)},
                    {kGatewaySecretKey, "guessed"}});
    auto r = client_->GetApplication(ctx, AppID(), Within(30s));
    if (code(r) == 8) {
      ++limited;
      EXPECT_THAT(r.error().message(), HasSubstr(R"(Rate limit for address "127.0.0.1" reached)"));
    }
  }
  // The clock stands still, so nothing refills: 25 calls less the burst of 20 leaves 5.
  EXPECT_EQ(limited, 5);
  // Each key is different, so the 20 calls let through cost one exchange each, and the 5 refused
  // ones cost none.
  EXPECT_EQ(acct_->Count("/api/v2/applications/token") - exchanges, 20);
}

TEST_F(ManagerTest, SlowIntegrationWaitsHalfASecond) {
  Start();
  Register();
  // The manager knows the integration by the service name in the call's metadata; nothing else
  // sets this call apart from a normal one.
  const Context ctx = rpc::crvctx::OutgoingContextWithServiceInfo(As(), "crv-integration-skyl", "1", "");
  // The delay is real time while the manual clock stands still, so it is measured on the steady
  // clock. The test sets just a lower bound, since a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  auto r = client_->GetApplication(ctx, AppID(), Within(30s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(ManagerTest, GatewayFrontPassesTheClientAddressOverWhatTheClientSent) {
  Start();
  // Keeps a copy of what the front passes on. The front is called directly, without a server, so
  // the request can carry any peer address.
  rpc::gateway::Request seen;
  auto front = handler_->GatewayFront(
      [&](rpc::gateway::Request& req, rpc::gateway::Response&) { seen = req; });
  rpc::gateway::Request req;
  req.remote_address = "192.0.2.7:5000";
  // The two names are spelled in different letter cases because HTTP header names ignore case: a
  // front that compared them exactly would let one of these through.
  req.headers = {{"grpc-metadata-crv-client-address", "10.9.9.9"},
                 {"Grpc-Metadata-Crv-Gateway-Secret", "guessed"}};
  rpc::gateway::Response resp;
  front(req, resp);
  ASSERT_NE(seen.Header("Grpc-Metadata-Crv-Client-Address"), nullptr);
  // The port is cut off: with it, each new connection of a client would count as another address
  // and get its own limit.
  EXPECT_EQ(*seen.Header("Grpc-Metadata-Crv-Client-Address"), "192.0.2.7");
  int secrets = 0;
  // Header returns a single value and would hide a second header of the same name, so the whole
  // list is walked and counted.
  for (const auto& [k, v] : seen.headers) {
    if (rpc::gateway::EqualFold(k, "Grpc-Metadata-Crv-Gateway-Secret")) {
      ++secrets;
      EXPECT_NE(v, "guessed");
      // The real secret is not known here, so the test settles for one that is not the client's
      // and is at least 16 characters long.
      EXPECT_GE(v.size(), 16u);
    }
  }
  EXPECT_EQ(secrets, 1);
}

TEST_F(ManagerTest, DeviceCalls) {
  Start();
  Register();
  handler_api::Device a = NewDevice("dev-a", 1);
  LoRaWAN(a).ActivationConstraints = "";
  Put(a);
  {
    auto stored = Stored("dev-a");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->options.activation_constraints, "local");
    ASSERT_TRUE(AtNetworkServer(a).ok());
  }

  // Another device with the same EUIs: refused before anything changes.
  handler_api::Device twin = NewDevice("dev-twin", 1);
  auto refused = client_->SetDevice(As(), twin, Within(30s));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("Device with AppEUI and DevEUI"));
  EXPECT_TRUE(utils::errors::IsNotFound(Stored("dev-twin").error()));

  // A new DevEUI: the old network-server device goes, the new one is set.
  handler_api::Device moved = NewDevice("dev-a", 2);
  // Same DevID, new DevEUI. The network server knows devices by their EUIs, so this is a delete
  // and a new registration there, while the handler's store keeps one record.
  Put(moved);
  EXPECT_TRUE(utils::errors::IsNotFound(utils::errors::FromGRPCError(AtNetworkServer(a).error())));
  ASSERT_TRUE(AtNetworkServer(moved).ok());

  handler_api::DeviceIdentifier id;
  id.AppID = kApp;
  id.DevID = "dev-a";
  // Unknown to the network server: registered again, with zero counters.
  lorawan_api::DeviceIdentifier nsid;
  nsid.AppEUI = LoRaWAN(moved).AppEUI;
  nsid.DevEUI = LoRaWAN(moved).DevEUI;
  // Removes the device behind the manager's back: the handler still has it stored, the network
  // server does not.
  ASSERT_TRUE(ns_->DeleteDevice(rpc::crvctx::OutgoingContextWithToken(Context(), Token({"devices"})),
                                nsid, Within(30s)).ok());
  auto got = client_->GetDevice(As(), id, Within(30s));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(LoRaWAN(*got).FCntUp, 0u);
  EXPECT_EQ(LoRaWAN(*got).AppKey, kAppKey);  // the caller holds "devices"
  EXPECT_EQ(logs_.Count("Re-registering missing device to Broker"), 1u);
  // Shows that GetDevice, though a read, has written: the device is back at the network server.
  ASSERT_TRUE(AtNetworkServer(moved).ok());

  // Gone at the network server already: the delete still succeeds.
  ASSERT_TRUE(ns_->DeleteDevice(rpc::crvctx::OutgoingContextWithToken(Context(), Token({"devices"})),
                                nsid, Within(30s)).ok());
  auto del = client_->DeleteDevice(As(), id, Within(30s));
  ASSERT_TRUE(del.ok()) << del.error().message();
  EXPECT_TRUE(utils::errors::IsNotFound(Stored("dev-a").error()));
  // Put took its own events, so this is the next one in the queue. Had the refused twin or the
  // registering again in GetDevice published something, it would come out here instead of the
  // delete.
  auto event = Next(sink_->Events());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Event, "delete");

  // Device calls need "devices" and a registered application.
  struct Row {
    std::string name;
    Context ctx;
    std::string app, error;
  };
  // The token grants rights on app2 as well, so the second row passes the rights check and fails
  // because nobody registered app2. dev-a is deleted by now; both refusals come before a device is
  // looked up.
  for (const Row& row : {Row{"settings only", As({"settings"}), kApp, R"(No "devices" rights)"},
                         Row{"unregistered", As(), "app2", "Application not registered to this Handler"}}) {
    handler_api::DeviceIdentifier other = id;
    other.AppID = row.app;
    auto r = client_->GetDevice(row.ctx, other, Within(30s));
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_THAT(r.error().message(), HasSubstr(row.error)) << row.name;
  }
}

TEST_F(ManagerTest, RegistrationsDisabled) {
  // Registered while they were allowed.
  Start();
  Register();
  Put(NewDevice("dev-a", 1));
  // The order of TearDown again, so that nothing still serves a handler that is gone. component_
  // must be null for Start to make a new one; the records stay in Redis, and Start replaces the
  // clients and the sink.
  server_->Shutdown(std::chrono::system_clock::now());
  handler_->Shutdown();
  server_.reset();
  handler_.reset();
  component_.reset();
  Start(/*registrations_disabled=*/true);

  // The same EUIs and address as stored, so the AppKey below is the one difference and the change
  // is the kind that stays allowed.
  handler_api::Device d = NewDevice("dev-a", 1);
  LoRaWAN(d).AppKey = types::AppKey{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
  LoRaWAN(d).ActivationConstraints = "local";  // as stored: no other field changes
  auto r = client_->SetDevice(As(), d, Within(30s));
  ASSERT_TRUE(r.ok()) << r.error().message() << " "
                      << logs_.With("Rejecting SetDevice").back().Field("Fields");
  ASSERT_TRUE(Next(sink_->Events()).has_value());
  auto stored = Stored("dev-a");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->app_key, *LoRaWAN(d).AppKey);
  // The list must be there and empty; an absent one would be a different state.
  ASSERT_TRUE(stored->used_dev_nonces.has_value());
  EXPECT_TRUE(stored->used_dev_nonces->empty());

  // The calls are held as functions and run in the loop, so the log lines come in the order of the
  // rows and the clock moves before each call.
  struct Row {
    std::string name;
    std::function<Status()> call;
    std::string error;  // empty: allowed
  };
  // The lambdas hold d by reference and see this change. Its AppKey is already the stored one, so
  // the description alone differs.
  d.Description = "moved";
  const std::vector<Row> rows = {
      {"device description", [&] { return St(client_->SetDevice(As(), d, Within(30s))); },
       "read-only"},
      {"new device",
       [&] { return St(client_->SetDevice(As(), NewDevice("dev-new", 7), Within(30s))); },
       "read-only"},
      {"register application",
       [&] { return St(client_->RegisterApplication(As(), AppID("app2"), Within(30s))); },
       "read-only"},
      {"set application",
       [&] {
         handler_api::Application a;
         a.AppID = kApp;
         return St(client_->SetApplication(As(), a, Within(30s)));
       },
       "read-only"},
      {"get application",
       [&] { return St(client_->GetApplication(As(), AppID(), Within(30s))); }, ""},
  };
  for (const Row& row : rows) {
    Status s = row.call();
    if (row.error.empty()) {
      EXPECT_TRUE(s.ok()) << row.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << row.name;
      EXPECT_THAT(s.error().message(), HasSubstr("permission denied")) << row.name;
      EXPECT_THAT(s.error().message(), HasSubstr(row.error)) << row.name;
    }
  }
  const auto rejected = logs_.With("Rejecting SetDevice");
  // The two refused SetDevice rows and nothing more: the key change above was accepted, and the
  // refused application calls do not log this line. The first entry belongs to the description
  // row.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_THAT(rejected[0].Field("Fields"), HasSubstr("Description"));
  EXPECT_EQ(Stored("dev-a")->description, "");
  // Deleting still works.
  auto del = client_->DeleteApplication(As(), AppID(), Within(30s));
  EXPECT_TRUE(del.ok()) << del.error().message();
}

TEST_F(ManagerTest, ApplicationCalls) {
  Start();
  Register();
  // Announced at discovery and registered at the broker, both with the caller's token.
  EXPECT_EQ(logs_.Count("Could not register Application with Discovery"), 0u);
  EXPECT_EQ(logs_.Count("Could not register Application with Broker"), 0u);
  auto again = client_->RegisterApplication(As(), AppID(), Within(30s));
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("Application already exists"));

  // A bad ID, refused before the caller is checked, in each call's words.
  handler_api::Application bad;
  bad.AppID = "App 1";
  // Without credentials, a call that reached the access check would answer "neither token nor key
  // present". The last expectation of the loop rules that out and so fixes the order: ID first,
  // caller second.
  const Context none;
  struct IDRow {
    std::string name;
    Status got;
    std::string error;
  };
  for (const IDRow& row :
       {IDRow{"register", St(client_->RegisterApplication(none, AppID("App 1"), Within(30s))),
              "Invalid Application Identifier"},
        IDRow{"get", St(client_->GetApplication(none, AppID(""), Within(30s))),
              "Application Identifier not valid"},
        IDRow{"set", St(client_->SetApplication(none, bad, Within(30s))), "Invalid Application:"},
        IDRow{"delete", St(client_->DeleteApplication(none, AppID("App 1"), Within(30s))),
              "Invalid Application Identifier"}}) {
    ASSERT_FALSE(row.got.ok()) << row.name;
    EXPECT_THAT(row.got.error().message(), HasSubstr(row.error)) << row.name;
    EXPECT_THAT(row.got.error().message(), ::testing::Not(HasSubstr("neither token"))) << row.name;
  }

  // The access key, as callers with and without "devices" see and change it.
  struct Row {
    std::string stored, masked;
  };
  // One dot keeps the part before it, so "acct.secret" shows as "acct.<...>". No dot or more than
  // one gives "...", since there is no telling which part may be shown.
  for (const Row& row : {Row{"acct.secret", "acct.<...>"}, Row{"nodot", "..."}, Row{"a.b.c", "..."},
                         Row{"", ""}}) {
    handler_api::Application set;
    set.AppID = kApp;
    set.RegisterOnJoinAccessKey = row.stored;
    ASSERT_TRUE(client_->SetApplication(As(), set, Within(30s)).ok());
    auto full = client_->GetApplication(As({"settings", "devices"}), AppID(), Within(30s));
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->RegisterOnJoinAccessKey, row.stored);
    auto masked = client_->GetApplication(As({"settings"}), AppID(), Within(30s));
    ASSERT_TRUE(masked.ok());
    EXPECT_EQ(masked->RegisterOnJoinAccessKey, row.masked) << row.stored;
  }
  handler_api::Application set;
  set.AppID = kApp;
  set.RegisterOnJoinAccessKey = "acct.kept";
  ASSERT_TRUE(client_->SetApplication(As(), set, Within(30s)).ok());
  // This caller lacks "devices" and sends no key. The stored one has to survive, or an edit of the
  // payload functions would wipe it.
  set.RegisterOnJoinAccessKey = "";
  set.Decoder = "function Decoder(b) { return {}; }";
  ASSERT_TRUE(client_->SetApplication(As({"settings"}), set, Within(30s)).ok());
  auto got = client_->GetApplication(As(), AppID(), Within(30s));
  ASSERT_TRUE(got.ok());
  // The request named no format but brought a function, which is enough to make the format
  // "custom".
  EXPECT_EQ(got->PayloadFormat, "custom");
  EXPECT_EQ(got->RegisterOnJoinAccessKey, "acct.kept");

  // Deleting needs "delete"; it stops at a device the network server no longer knows.
  handler_api::Device first = NewDevice("dev-1", 1), second = NewDevice("dev-2", 2);
  Put(first);
  Put(second);
  lorawan_api::DeviceIdentifier nsid;
  nsid.AppEUI = LoRaWAN(first).AppEUI;
  nsid.DevEUI = LoRaWAN(first).DevEUI;
  ASSERT_TRUE(ns_->DeleteDevice(rpc::crvctx::OutgoingContextWithToken(Context(), Token({"devices"})),
                                nsid, Within(30s)).ok());
  auto no_right = client_->DeleteApplication(As({"settings", "devices"}), AppID(), Within(30s));
  ASSERT_FALSE(no_right.ok());
  EXPECT_THAT(no_right.error().message(), HasSubstr(R"(No "delete" rights)"));
  // Stricter than DeleteDevice, which succeeds when the network server has already lost the
  // device.
  auto stopped = client_->DeleteApplication(As(), AppID(), Within(30s));
  ASSERT_FALSE(stopped.ok());
  EXPECT_THAT(stopped.error().message(), HasSubstr("Broker did not delete device"));
  // dev-1 stays because the broker's refusal comes before the store is touched, and dev-2 because
  // devices are deleted one after another and the run ended at the first. The application stays
  // too, so the delete can be tried again.
  EXPECT_TRUE(Stored("dev-1").ok());
  EXPECT_TRUE(Stored("dev-2").ok());
  EXPECT_TRUE(client_->GetApplication(As(), AppID(), Within(30s)).ok());

  // Once the first is known again, everything goes.
  ASSERT_TRUE(client_->GetDevice(As(), [] {
                handler_api::DeviceIdentifier id;
                id.AppID = kApp;
                id.DevID = "dev-1";
                return id;
              }(), Within(30s)).ok());
  auto deleted = client_->DeleteApplication(As(), AppID(), Within(30s));
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_TRUE(utils::errors::IsNotFound(Stored("dev-2").error()));
  EXPECT_TRUE(utils::errors::IsNotFound(utils::errors::FromGRPCError(AtNetworkServer(second).error())));
  auto gone = client_->GetApplication(As(), AppID(), Within(30s));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(utils::errors::IsNotFound(utils::errors::FromGRPCError(gone.error())));
}

TEST_F(ManagerTest, DeleteApplicationSkipsADeviceThatDoesNotRead) {
  Start();
  Register();
  Put(NewDevice("dev-1", 1));
  // Spells out the key layout of the device store, because the store itself would not write such a
  // record. If the layout changes, this must follow; the count of the log line below fails when
  // the record is no longer found.
  const std::string unreadable = Prefix("handler") + ":device:app1:dev-0";
  ASSERT_TRUE(redis_->Do({"HSET", unreadable, "dev_eui", "not hex", "app_id", kApp}).ok());
  auto r = client_->DeleteApplication(As(), AppID(), Within(30s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(logs_.Count("Skipping a device that could not be read"), 1u);
  EXPECT_TRUE(utils::errors::IsNotFound(Stored("dev-1").error()));
  // The skipped record does not hold the application back, unlike a device that the broker fails
  // to delete.
  EXPECT_FALSE(client_->GetApplication(As(), AppID(), Within(30s)).ok());
}

TEST_F(ManagerTest, AddressCallsAnswerWhatTheBrokerAnswers) {
  Start();
  auto direct_conn = component_->Pool().DialSecure(net_->broker_target());
  ASSERT_TRUE(direct_conn.ok());
  lorawan_api::DevAddrManagerClient broker(*direct_conn);
  auto conn = api::pool::DialWithCert(target_, identity_.cert);
  ASSERT_TRUE(conn.ok());
  lorawan_api::DevAddrManagerClient via(*conn);
  // The direct call to the broker needs a token, so it carries the component's own.
  const Context own = component_->GetContext(component_->AccessToken());
  auto want = broker.GetPrefixes(own, {}, Within(30s));
  ASSERT_TRUE(want.ok()) << want.error().message();
  // No token and no key: this call is answered without checking the caller, and the manager goes
  // to the broker itself.
  auto got = via.GetPrefixes(Context(), {}, Within(30s));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Comparing the JSON covers the whole answer at once, the order of the prefixes included.
  EXPECT_EQ(got->MarshalJSON(), want->MarshalJSON());
}

TEST_F(ManagerTest, DryRuns) {
  // No application is registered in this test: a dry run takes the format and the functions from
  // the request, and the caller needs just the rights on the application ID it names.
  Start();
  auto app = [](std::string format) {
    handler_api::Application a;
    a.AppID = kApp;
    a.PayloadFormat = std::move(format);
    return a;
  };
  struct Up {
    std::string name;
    handler_api::Application app;
    std::vector<std::uint8_t> payload;
    std::string fields, error = {};
    bool valid = true;
    std::vector<std::string> logged = {};  // the functions of the log entries
  };
  handler_api::Application logging = app("custom");
  logging.Decoder = "function Decoder(b, p) { console.log('a'); console.log(p); return {x: 1}; }";
  logging.Converter = "function Converter(f, p) { console.log(f); return f; }";
  handler_api::Application invalid = app("");
  invalid.Validator = "function Validator(f, p) { return false; }";
  handler_api::Application nameless = app("custom");
  nameless.AppID = "";
  // In the cayennelpp row the value bytes 0x01 0x10 are 272, in tenths of a degree 27.2, and the
  // leading 0x03 is the channel that ends up in the field name.
  const std::vector<Up> ups = {
      {"custom without functions", app("custom"), {1, 2}, "null"},
      {"logs of two functions", logging, {1}, R"({"x":1})", "", true,
       {"Decoder", "Decoder", "Converter"}},
      {"cayennelpp", app("cayennelpp"), {0x03, 0x67, 0x01, 0x10}, R"({"temperature_3":27.2})"},
      {"validator false", invalid, {1}, "null", "", false},
      {"unknown format", app("xml"), {1}, "", "unknown payload format"},
      {"no application ID", nameless, {1}, "", "rights"},
  };
  for (const Up& c : ups) {
    handler_api::DryUplinkMessage req;
    req.App = c.app;
    req.Payload = c.payload;
    // 257, more than the one byte a port has: the low byte is 1.
    req.Port = 0x101;  // used as port 1
    auto got = client_->DryUplink(As(), req, Within(30s));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Fields, c.fields) << c.name;
    EXPECT_EQ(got->Valid, c.valid) << c.name;
    EXPECT_EQ(got->Payload, c.payload) << c.name;
    std::vector<std::string> logged;
    for (const auto& e : got->Logs) logged.push_back(e.Function);
    // The entries come in the order of the calls: two from the decoder, then one from the
    // converter that gets its result.
    EXPECT_EQ(logged, c.logged) << c.name;
    if (c.name == "logs of two functions") {
      // The decoder's second entry logs its port, which shows that 257 arrived as 1.
      EXPECT_EQ(got->Logs[1].Fields, std::vector<std::string>{"1"});
    }
  }

  struct Down {
    std::string name;
    handler_api::Application app;
    std::vector<std::uint8_t> payload;
    std::string fields;
    std::vector<std::uint8_t> want;
    std::string error = {};
  };
  handler_api::Application encoder = app("custom");
  encoder.Encoder = "function Encoder(f, p) { console.log(p); return [f.v, p]; }";
  // 1.5 is sent as 150 hundredths, 0x00 0x96, after channel 3. The encoder row returns its field
  // and the port, 7 and 3. "payload only" passes with an unknown format because a payload needs no
  // encoding, while the same format with fields is refused.
  const std::vector<Down> downs = {
      {"cayennelpp", app("cayennelpp"), {}, R"({"value_3":1.5})", {0x03, 0x00, 0x96}},
      {"custom", encoder, {}, R"({"v":7})", {7, 3}},
      {"payload only", app("xml"), {5}, "", {5}},
      {"both", app("custom"), {5}, "{}", {}, "Both Fields and Payload provided"},
      {"neither", app("custom"), {}, "", {}, "Neither Fields nor Payload provided"},
      {"a list", app("custom"), {}, "[1,2]", {}, "Fields"},
      {"not JSON", app("custom"), {}, "{", {}, "Fields"},
      {"unknown format", app("xml"), {}, "{}", {}, "unknown payload format"},
  };
  for (const Down& c : downs) {
    handler_api::DryDownlinkMessage req;
    req.App = c.app;
    req.Payload = c.payload;
    req.Fields = c.fields;
    req.Port = 3;
    auto got = client_->DryDownlink(As(), req, Within(30s));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(" not valid: ")) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Payload, c.want) << c.name;
  }
}

TEST_F(ManagerTest, SimulatedUplinks) {
  Start();
  Register();
  handler_api::Device d = NewDevice("dev-a", 1);
  Put(d);
  handler_api::Application set;
  set.AppID = kApp;
  set.Decoder = "function Decoder(b, p) { return {first: b[0]}; }";
  set.Validator = "function Validator(f, p) { return f.first != 9; }";
  ASSERT_TRUE(client_->SetApplication(As(), set, Within(30s)).ok());
  // A snapshot for the comparison after the uplink.
  const auto before = Stored("dev-a");
  ASSERT_TRUE(before.ok());

  handler_api::SimulatedUplinkMessage up;
  up.AppID = kApp;
  up.DevID = "dev-a";
  up.Payload = {4, 2};
  up.Port = 7;
  auto r = client_->SimulateUplink(As(), up, Within(30s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto published = Next(sink_->Uplinks());
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->DevID, "dev-a");
  // The DevEUI of the stored device in hex, as NewDevice made it from 1; the request did not carry
  // it.
  EXPECT_EQ(published->HardwareSerial, "0000000000000001");
  EXPECT_EQ(published->FPort, 7);
  // The decoder returns the first payload byte, 4, and it must arrive as an integer: the
  // comparison is with a JSON value made from an int64.
  EXPECT_EQ(published->PayloadFields.at("first"), types::JSONValue(std::int64_t{4}));
  EXPECT_EQ(published->Metadata.LocationMetadata, types::LocationMetadata{});
  EXPECT_TRUE(published->Attributes.contains("warning"));
  // Exact equality works because the manual clock has not moved since the call was made.
  EXPECT_EQ(published->Metadata.Time.time(),
            std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall()));
  // Nothing of the device changed.
  auto after = Stored("dev-a");
  ASSERT_TRUE(after.ok());
  // Compares the whole record, so a raised frame counter would show: a simulated uplink must not
  // get in the way of the real device's next one.
  EXPECT_TRUE(*after == *before);

  struct Row {
    std::string name;
    handler_api::SimulatedUplinkMessage msg;
    std::vector<std::string> rights;
    std::string error;
  };
  auto with = [&](std::string dev, std::vector<std::uint8_t> payload) {
    handler_api::SimulatedUplinkMessage m = up;
    m.DevID = std::move(dev);
    m.Payload = std::move(payload);
    return m;
  };
  // The first row passes the decoder and fails in the validator, which refuses a leading 9. The
  // last would be valid for a caller with "devices", so the rights alone decide it.
  const std::vector<Row> rows = {
      {"validator false", with("dev-a", {9}), {"devices"}, "payload validator function returned false"},
      {"invalid ID", with("Dev A", {1}), {"devices"}, "Invalid Uplink"},
      {"unknown device", with("dev-z", {1}), {"devices"}, "not found"},
      {"settings only", with("dev-a", {1}), {"settings"}, R"(No "devices" rights)"},
  };
  for (const Row& row : rows) {
    auto got = client_->SimulateUplink(As(row.rights), row.msg, Within(30s));
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_THAT(got.error().message(), HasSubstr(row.error)) << row.name;
  }
  // None of the refused uplinks was published. The wait is short because it is expected to run out
  // in full.
  EXPECT_FALSE(Next(sink_->Uplinks(), 200ms).has_value());
}

TEST_F(ManagerTest, JSONGateway) {
  Start();
  Register();
  for (int i = 1; i <= 5; ++i) Put(NewDevice("dev-" + std::to_string(i), static_cast<std::uint8_t>(i)));
  auto conn = api::pool::DialWithCert(target_, identity_.cert);
  ASSERT_TRUE(conn.ok());
  handler_api::ApplicationManagerClient client(*conn);
  rpc::gateway::Router router;
  handler_api::routes::RegisterApplicationManagerHandlerClient(router, client);
  // The outermost wrapper sees the request first: the front, then the pagination, then the token,
  // then the router that calls the manager over gRPC.
  http_ = std::make_unique<rpc::gateway::HttpServer>(handler_->GatewayFront(
      core::proxy::WithPagination(core::proxy::WithToken(router.AsHandler()))));
  auto port = http_->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  // Sends one request on a connection of its own with a new caller, and moves the clock as As
  // does, so the limits stay out of the way. The length is given even for an empty body.
  auto request = [&](std::string method, std::string target, std::string body = "") {
    clock_.Advance(2s);
    const std::string token = Token({"settings", "devices"});
    return rpc::gateway::test::Exchange(
        *port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                   "Authorization: Bearer " + token + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  // Of the five devices, offset 1 passes over dev-1 and limit 2 takes dev-2 and dev-3. The total
  // in the headers is counted before the paging, the selected number after it.
  auto list = request("GET", "/applications/app1/devices?limit=2&offset=1");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.head, HasSubstr("Grpc-Metadata-total: 5"));
  EXPECT_THAT(list.head, HasSubstr("Grpc-Metadata-selected: 2"));
  handler_api::DeviceList devices;
  ASSERT_TRUE(devices.UnmarshalJSON(list.body).ok()) << list.body;
  ASSERT_EQ(devices.Devices.size(), 2u);
  EXPECT_EQ(devices.Devices[0].DevID, "dev-2");
  EXPECT_EQ(devices.Devices[1].DevID, "dev-3");

  // The path's IDs beat the body's.
  handler_api::Device body = NewDevice("dev-9", 9);
  body.AppID = "app9";
  auto set = request("PUT", "/applications/app1/devices/dev-1", body.MarshalJSON());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{}");
  ASSERT_TRUE(Next(sink_->Events()).has_value());
  auto stored = Stored("dev-1");
  ASSERT_TRUE(stored.ok());
  // The EUI ending in 9 shows that the other fields do come from the body; just the two IDs are
  // taken from the path.
  EXPECT_EQ(stored->dev_eui, LoRaWAN(body).DevEUI);
  EXPECT_TRUE(utils::errors::IsNotFound(Stored("dev-9").error()));

  auto missing = request("GET", "/applications/app1/devices/dev-404");
  EXPECT_EQ(missing.status, 404) << missing.body;
  // Code 5 is gRPC's NotFound, which the gateway answers as 404.
  EXPECT_THAT(missing.body, HasSubstr(R"("code":5)"));

  auto bad = request("POST", "/applications/app1/devices", R"({"dev_id":"Not Valid"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // Code 3 is InvalidArgument and becomes 400. The application comes from the path, so the device
  // ID with its capitals and space is what gets refused.
  EXPECT_THAT(bad.body, HasSubstr(R"("code":3)"));
  EXPECT_THAT(bad.body, HasSubstr("Invalid Device"));
}

}  // namespace
}  // namespace crv::core::handler
