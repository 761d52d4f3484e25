/*
 * Runs a whole Discovery behind a TLS gRPC server on loopback, with Redis under it, and drives it
 * through a client. The fixture builds component, store, Discovery, server and client anew for
 * each test and signs the tokens that the component is set up to accept. Each test runs twice,
 * with the cache off and on. Many tests store announcements with Put, past the token checks, and
 * then read them through the client. Time comes from a manual clock that the tests advance, while
 * connections, workers and the monitor's thread run in real time, so their effects are polled for.
 */
#include "core/discovery/server.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/claims/claims.h"
#include "api/discovery/discovery.crv.grpc.h"
#include "config/memory_reader.h"
#include "core/component/component.h"
#include "core/discovery/announcement/redis_store.h"
#include "core/discovery/announcement/store_test_util.h"
#include "core/types/dev_addr_prefix.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/rpcerror/rpcerror.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/network/tls.h"
#include "testing/redis_fixture.h"
#include "testing/temp_dir.h"
#include "utils/timer/timer.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace crv::core::discovery {
namespace {

using ::testing::HasSubstr;
namespace pb = api::discovery;
using account::claims::Claims;
using rpc::crvctx::Context;
using utils::security::PrivateKey;

using test::network::Identity;
using test::network::TLSServer;

// What an announced component serves: anything will do, the monitor only connects.
struct Peer {
  // Port 0 lets the system pick a free port; tests read the result from server.target().
  explicit Peer(const Identity& id, int port = 0)
      : server(
            id, [this](rpc::server::ServerBuilder& b) { rpctest::RegisterItemsServer(b, items); },
            port) {}
  // Declared before the server, because the server's constructor registers a service on it, and so
  // that it is destroyed after the server that uses it.
  rpc::server::testing::Items items;
  TLSServer server;
};

// The variable exists so that the registration runs during static initialization, before main runs
// the tests. googletest owns the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

// Discovery started as its command starts it: a TLS component whose master account server is a
// key file, Init, the component's server options, the service, then the health service.
class DiscoveryTest : public test::RedisTest, public ::testing::WithParamInterface<bool> {
 protected:
  // One pair of keys serves the whole suite. They are P-256 keys because Token signs with ES256.
  // The component learns the public half of key_ and nothing of forger_, so a token signed by
  // forger_ is well formed but does not verify.
  static void SetUpTestSuite() {
    key_ = new PrivateKey(EVP_EC_gen("P-256"));
    forger_ = new PrivateKey(EVP_EC_gen("P-256"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete forger_;
  }

  void SetUp() override {
    RedisTest::SetUp();
    const std::string pub = identity_.dir.Path("master.pub");
    ASSERT_TRUE(
        utils::security::WriteFileAtomic(pub, *utils::security::PublicPEM(*key_), 0644).ok());
    // Both issuers point at the same key file, so a token from "other" verifies as well as one
    // from "master". What sets them apart is the master list given to the Discovery below, so a
    // refusal of "other" comes from the issuer rule and not from the signature.
    config::MemoryReader settings{{"id", "discovery"},
                                  {"key-dir", identity_.dir.path()},
                                  {"tls", true},
                                  {"auth-servers", config::StringMap{{"master", "file://" + pub},
                                                                     {"other", "file://" + pub}}}};
    component::Options o;
    // Fixed and known to the tests, since CachedReadsNeedNoWorker has to occupy every worker.
    o.worker_threads = kWorkers;
    // Component, store and Discovery share this clock, so one Advance moves the stored update
    // times and the monitor's 10 minutes together.
    o.clock = &clock_;
    auto c = component::Component::New(settings, log::Noop(), "discovery", "127.0.0.1:1900", o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    component_ = std::move(*c);

    store_ = std::make_shared<announcement::RedisAnnouncementStore>(
        announcement::StoreClient(address()), Prefix("discovery"), clock_);
    discovery_ = std::make_unique<Discovery>(store_, clock_);
    // The one thing the parameter changes in the setup. A test whose outcome depends on the cache
    // asks GetParam again.
    if (GetParam()) discovery_->WithCache(announcement::DefaultCacheOptions());
    discovery_->WithMasterAuthServers({"master"});
    // Checked on both sides of Init, to show that Init is what turns the component healthy.
    EXPECT_EQ(component_->GetStatus(), component::kUnhealthy);
    ASSERT_TRUE(discovery_->Init(*component_).ok());
    EXPECT_EQ(component_->GetStatus(), component::kHealthy);

    rpc::server::ServerBuilder b;
    int port = 0;
    // Port 0 asks for a free port. gRPC fills in the chosen number when the server starts, so port
    // may be read only after BuildAndStart.
    component_->ServerOptions(b, "127.0.0.1:0", &port);
    discovery_->RegisterRPC(b);
    auto built = b.BuildAndStart();
    ASSERT_TRUE(built.ok()) << built.error().message();
    server_ = std::move(*built);
    component_->RegisterRPC(*server_);
    target_ = "127.0.0.1:" + std::to_string(port);

    grpc::SslCredentialsOptions tls;
    // The fixture's certificate replaces the default roots, so a call gets through only if the
    // server presents a certificate that this one vouches for.
    tls.pem_root_certs = identity_.cert;
    rpc::server::Connection conn(grpc::CreateChannel(target_, grpc::SslCredentials(tls)),
                                 rpc::server::ClientChains{{rpc::rpcerror::UnaryClientLink()}, {}});
    client_ = std::make_unique<pb::DiscoveryClient>(conn);
  }
  // The null checks matter when SetUp stopped half way, since googletest runs TearDown even then.
  // The server goes first, so that no call arrives at a Discovery that is shutting down, and the
  // component goes last, because the Discovery was initialized with a reference to it.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    if (discovery_) discovery_->Shutdown();
    discovery_.reset();
    component_.reset();
  }

  // Signs the text as it stands, so a test can put any claims in, also ones no struct would
  // produce. Passing forger_ gives the same claims under a signature the component does not
  // accept.
  static std::string Token(const std::string& json, const PrivateKey& key = *key_) {
    return *account::claims::Sign(utils::security::JWSAlgorithm::kES256, json, key);
  }
  // Carries issuer, subject and type but no rights to applications or gateways, so it cannot pass
  // a check that rests on such a right.
  static std::string ComponentToken(std::string issuer, std::string subject, std::string type) {
    account::claims::ComponentClaims c;
    c.Issuer = std::move(issuer);
    c.Subject = std::move(subject);
    c.Type = std::move(type);
    return Token(account::claims::ToJSON(c));
  }
  static Context With(const std::string& token) {
    return rpc::crvctx::OutgoingContextWithToken(Context(), token);
  }
  // Tests that need a reachable component overwrite the address and set a certificate; the others
  // only need some value to store.
  static pb::Announcement Handler(std::string id) {
    pb::Announcement a;
    a.ID = std::move(id);
    a.ServiceName = "handler";
    a.Description = "the handler";
    a.NetAddress = "127.0.0.1:1";
    return a;
  }
  // Stores the announcement without any check.
  void Put(const pb::Announcement& a) { ASSERT_TRUE(discovery_->Announce(a).ok()); }
  // Keeps the failure as a Result, for tests that expect one or want to tell it from an empty
  // list.
  Result<std::vector<std::string>> TryIDs(std::string service, const Context& ctx = {}) {
    pb::GetServiceRequest req;
    req.ServiceName = std::move(service);
    CRV_ASSIGN_OR_RETURN(pb::AnnouncementsResponse r,
                         client_->GetAll(ctx, req, rpc::server::testing::Within()));
    std::vector<std::string> ids;
    for (const auto& a : r.Services) ids.push_back(a.ID);
    return ids;
  }
  // The IDs listed, or the error's text alone.
  std::vector<std::string> IDs(std::string service, const Context& ctx = {}) {
    // An error becomes a list of one text, so a failed comparison prints the reason. A check on
    // the size alone would take that for a single hit, so tests that wait on the size compare the
    // IDs afterwards.
    auto r = TryIDs(std::move(service), ctx);
    return r.ok() ? *r : std::vector<std::string>{"error: " + r.error().message()};
  }
  static bool Eventually(const std::function<bool()>& cond) { return test::Eventually(cond); }

  static constexpr std::size_t kWorkers = 4;
  static PrivateKey* key_;
  static PrivateKey* forger_;
  // Declared ahead of the members that are given a pointer or reference to it, so it is destroyed
  // after them.
  test::ManualClock clock_;
  Identity identity_;
  std::unique_ptr<component::Component> component_;
  std::shared_ptr<announcement::RedisAnnouncementStore> store_;
  std::unique_ptr<Discovery> discovery_;
  std::unique_ptr<rpc::server::Server> server_;
  std::string target_;
  std::unique_ptr<pb::DiscoveryClient> client_;
};

PrivateKey* DiscoveryTest::key_ = nullptr;
PrivateKey* DiscoveryTest::forger_ = nullptr;

// The runs are named after the parameter, for example
// CacheOffAndOn/DiscoveryTest.MetadataChecks/Cached, which is the form a test filter takes.
INSTANTIATE_TEST_SUITE_P(CacheOffAndOn, DiscoveryTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Cached" : "Direct"; });

// The cases follow the order in which the server checks, from the missing token to the type. The
// "subject" case breaks two rules at once to show which one answers. After the refusals nothing
// may be stored; then a valid announcement is stored, and repeated to show that the repeat is no
// write.
TEST_P(DiscoveryTest, AnnounceChecksInOrder) {
  struct Case {
    const char* name;
    std::function<Context()> ctx;
    std::string want;  // empty: stored
  } cases[] = {
      {"no token", [] { return Context(); }, "context: Metadata does not contain token"},
      {"forged",
       [] {
         account::claims::ComponentClaims c;
         c.Issuer = "master", c.Subject = "h1", c.Type = "handler";
         return With(Token(account::claims::ToJSON(c), *forger_));
       },
       "unable to parse token"},
      {"issuer", [] { return With(ComponentToken("other", "h1", "handler")); },
       "Discovery:Token issuer other is not allowed to make changes to the network settings"},
      {"dev", [] { return With(ComponentToken("master", "dev", "handler")); },
       "Discovery:Can't announce development components to production networks"},
      // The subject is checked before the type.
      {"subject", [] { return With(ComponentToken("master", "h2", "router")); },
       "Discovery:Token subject h2 does not correspond with announcement ID h1"},
      {"type", [] { return With(ComponentToken("master", "h1", "router")); },
       "Discovery:Token type router does not correspond with announcement service type handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_->Announce(c.ctx(), Handler("h1"), rpc::server::testing::Within());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
    // The call without a token is judged by its text alone; each refusal of a token that was sent
    // must also be of the permission-denied type.
    if (c.name != std::string("no token")) {
      EXPECT_TRUE(r.error().root().Is(utils::errors::Type::kPermissionDenied))
          << r.error().message();
    }
  }
  // Asked of Redis directly, so neither the cache nor the read path can hide a record that was
  // written in spite of the refusal.
  EXPECT_FALSE(Exists(Prefix("discovery") + ":announcement:handler:h1"));

  pb::Announcement a = Handler("h1");
  // Metadata sent along with an announcement must not be stored: otherwise a component could claim
  // an application without the rights that AddMetadata asks for. The missing metadata key below
  // proves it.
  a.Metadata.push_back(pb::Metadata{pb::Metadata_AppID{"ignored"}});
  ASSERT_TRUE(client_
                  ->Announce(With(ComponentToken("master", "h1", "handler")), a,
                             rpc::server::testing::Within())
                  .ok());
  const test::StringMap first = HGetAll(Prefix("discovery") + ":announcement:handler:h1");
  EXPECT_EQ(first.at("description"), "the handler");
  EXPECT_FALSE(Exists(Prefix("discovery") + ":metadata:handler:h1"));

  // The same data again writes nothing, not even the update time.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(client_
                  ->Announce(With(ComponentToken("master", "h1", "handler")), a,
                             rpc::server::testing::Within())
                  .ok());
  // The clock moved 5 seconds between the two calls, so a rewrite would show as a later
  // updated_at.
  EXPECT_EQ(HGetAll(Prefix("discovery") + ":announcement:handler:h1").at("updated_at"),
            first.at("updated_at"));
}

// An announcement may carry the metadata of many thousand applications; one past the server's
// request limit is refused before it is read whole, whoever sends it.
TEST_P(DiscoveryTest, RequestsPastTheLimitAreRefusedUnread) {
  const Context master = With(ComponentToken("master", "h1", "handler"));
  pb::Announcement a = Handler("h1");
  // The longest ID, "app-19999", has 9 characters, so the IDs take less than 180,000 bytes. With
  // the encoding around them the message still fits into 1,048,576, which the assertion below
  // confirms before the call relies on it.
  for (int i = 0; i < 20000; ++i) {
    a.Metadata.push_back(pb::Metadata{pb::Metadata_AppID{"app-" + std::to_string(i)}});
  }
  ASSERT_LT(a.Size(), static_cast<std::size_t>(Server::kMaxRequestBytes));
  EXPECT_TRUE(client_->Announce(master, a, rpc::server::testing::Within()).ok());
  // The description alone is as long as the limit, so the other fields push the message past it.
  // Token and names are those of the accepted call, which leaves the size as the one reason to
  // refuse.
  a.Description = std::string(Server::kMaxRequestBytes, 'x');
  auto r = client_->Announce(master, a, rpc::server::testing::Within());
  ASSERT_FALSE(r.ok());
  // The text is gRPC's own, which shows that the request was turned away before the service's
  // checks saw it.
  EXPECT_THAT(r.error().message(),
              HasSubstr("[ResourceExhausted] Received message larger than max"));
}

// Sends each case as an add and then as a delete, and expects the same answer from both. The early
// cases show the order of the checks: service type first, then issuer, then what the token names
// or may do. The last four are accepted, each by a different route.
TEST_P(DiscoveryTest, MetadataChecks) {
  // One announcement for each service, since application and gateway metadata are accepted only
  // for an announcement that exists.
  Put(Handler("h1"));
  pb::Announcement b = Handler("b1");
  b.ServiceName = "broker";
  Put(b);
  pb::Announcement r = Handler("r1");
  r.ServiceName = "router";
  Put(r);

  const auto prefix = [](std::vector<std::uint8_t> bytes) {
    return pb::Metadata{pb::Metadata_DevAddrPrefix{std::move(bytes)}};
  };
  // A well-formed prefix, so that the prefix cases are decided by service and token. The "short
  // prefix" case passes three bytes instead and fails on the value itself.
  const std::vector<std::uint8_t> p7 = types::ParseDevAddrPrefix("26000000/7")->Bytes();
  const pb::Metadata eui{pb::Metadata_AppEUI{{1, 2, 3, 4, 5, 6, 7, 8}}};
  // The arguments are pasted between JSON brackets, so they bring their own quotes:
  // user("\"delete\"", "") gives app1 the list ["delete"] and gw1 an empty one. The issuer is
  // "other", so the accepted cases also show that these kinds need no master issuer.
  const auto user = [](std::string app_rights, std::string gateway_rights) {
    return With(
        Token(R"({"iss":"other","sub":"u","scope":["apps:app1","gateways:gw1"],"apps":{"app1":[)" +
              app_rights + R"(]},"gateways":{"gw1":[)" + gateway_rights + "]}}"));
  };
  // A gateway's own token: it lists no rights, so it can pass only where its subject equals the
  // gateway ID in the metadata.
  const auto gateway = [](std::string id) {
    return With(Token(R"({"iss":"other","sub":")" + id + R"(","type":"gateway"})"));
  };
  struct Case {
    const char* name;
    std::string service, id;
    pb::Metadata m;
    Context ctx;
    std::string want;  // empty: accepted
  } cases[] = {
      {"empty app ID", "handler", "h1", pb::Metadata{pb::Metadata_AppID{""}},
       With(ComponentToken("master", "h1", "handler")), "Discovery:Unknown Metadata type"},
      // Before any issuer check.
      {"prefix on router", "router", "r1", prefix(p7), With(ComponentToken("other", "x", "x")),
       "Discovery:Announcement service type should be \"broker\""},
      {"app ID on broker", "broker", "b1", pb::Metadata{pb::Metadata_AppID{"app1"}},
       user("\"delete\"", ""), "Discovery:Announcement service type should be \"handler\""},
      {"gateway on handler", "handler", "h1", pb::Metadata{pb::Metadata_GatewayID{"gw1"}},
       gateway("gw1"), "Discovery:Announcement service type should be \"router\""},
      {"AppEUI, other issuer", "handler", "h1", eui, With(ComponentToken("other", "h1", "handler")),
       "Discovery:Token issuer \"other\" is not allowed to make changes to the network settings"},
      {"AppEUI, master", "handler", "h1", eui, With(ComponentToken("master", "h1", "handler")),
       "Discovery:Can not announce AppEUIs at this time"},
      {"prefix, type", "broker", "b1", prefix(p7), With(ComponentToken("master", "b2", "router")),
       "Discovery:Token type router does not correspond with announcement service type broker"},
      {"prefix, subject", "broker", "b1", prefix(p7),
       With(ComponentToken("master", "b2", "broker")),
       "Discovery:Token subject b2 does not correspond with announcement id b1"},
      {"app ID, no delete", "handler", "h1", pb::Metadata{pb::Metadata_AppID{"app1"}},
       user("\"settings\"", ""), "Discovery:No \"delete\" rights to Application \"app1\""},
      {"gateway, other gateway", "router", "r1", pb::Metadata{pb::Metadata_GatewayID{"gw1"}},
       gateway("gw2"), "Discovery:No \"gateway:delete\" rights to Gateway \"gw1\""},
      {"gateway, no delete", "router", "r1", pb::Metadata{pb::Metadata_GatewayID{"gw1"}},
       user("", "\"gateway:settings\""),
       "Discovery:No \"gateway:delete\" rights to Gateway \"gw1\""},
      // Passes every check but is no prefix: it never reaches the store.
      {"short prefix", "broker", "b1", prefix({1, 2, 3}),
       With(ComponentToken("master", "b1", "broker")), "Metadata not valid"},
      {"prefix, own broker", "broker", "b1", prefix(p7),
       With(ComponentToken("master", "b1", "broker")), ""},
      {"app ID, delete", "handler", "h1", pb::Metadata{pb::Metadata_AppID{"app1"}},
       user("\"delete\"", ""), ""},
      {"gateway, itself", "router", "r1", pb::Metadata{pb::Metadata_GatewayID{"gw1"}},
       gateway("gw1"), ""},
      {"gateway, delete right", "router", "r1", pb::Metadata{pb::Metadata_GatewayID{"gw1"}},
       user("", "\"gateway:delete\""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::MetadataRequest req;
    req.ServiceName = c.service;
    req.ID = c.id;
    req.Metadata = c.m;
    // Add goes first, so an accepted case takes away again what it has just stored. Later cases
    // then start clean, and the count at the end can expect zero.
    for (bool add : {true, false}) {
      auto got = add ? client_->AddMetadata(c.ctx, req, rpc::server::testing::Within())
                     : client_->DeleteMetadata(c.ctx, req, rpc::server::testing::Within());
      if (c.want.empty()) {
        EXPECT_TRUE(got.ok()) << got.error().message();
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_THAT(got.error().message(), HasSubstr(c.want));
      }
    }
  }
  // Only the short prefix was of another kind than refused: nothing odd reached the set.
  EXPECT_EQ(Command({"SCARD", Prefix("discovery") + ":metadata:broker:b1"}).integer, 0);
}

// A gateway ID has one owner at a time: claiming it for r2 takes it from r1, with no separate
// delete. The end of the test covers two reads that fail in different ways, an unknown ID and an
// empty AppEUI.
TEST_P(DiscoveryTest, GatewayMovesBetweenRouters) {
  for (const char* id : {"r1", "r2"}) {
    pb::Announcement r = Handler(id);
    r.ServiceName = "router";
    Put(r);
  }
  // The token is the gateway's own and names no router, so the same one works for r1 and for r2.
  const auto add = [&](std::string router) {
    pb::MetadataRequest req;
    req.ServiceName = "router";
    req.ID = std::move(router);
    req.Metadata = pb::Metadata{pb::Metadata_GatewayID{"gw1"}};
    return client_->AddMetadata(With(Token(R"({"iss":"other","sub":"gw1","type":"gateway"})")), req,
                                rpc::server::testing::Within());
  };
  ASSERT_TRUE(add("r1").ok());
  ASSERT_TRUE(add("r2").ok());

  pb::GetByGatewayIDRequest by;
  by.GatewayID = "gw1";
  auto owner = client_->GetByGatewayID(Context(), by, rpc::server::testing::Within());
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(owner->ID, "r2");
  // The lookup answers without metadata although r2 does hold gw1, as the full Get further down
  // shows. An empty list here therefore says nothing about what the owner has.
  EXPECT_TRUE(owner->Metadata.empty());

  const auto get = [&](std::string id) {
    pb::GetRequest req;
    req.ServiceName = "router";
    req.ID = std::move(id);
    return client_->Get(Context(), req, rpc::server::testing::Within());
  };
  auto r1 = get("r1");
  ASSERT_TRUE(r1.ok());
  // r1 must have lost the gateway; with the lookup alone, a leftover in r1's own set would go
  // unnoticed.
  EXPECT_TRUE(r1->Metadata.empty());
  auto r2 = get("r2");
  ASSERT_TRUE(r2.ok());
  ASSERT_EQ(r2->Metadata.size(), 1u);
  EXPECT_EQ(r2->Metadata[0].GetGatewayID(), "gw1");

  auto missing = get("r3");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().root().Is(utils::errors::Type::kNotFound))
      << missing.error().message();

  // A default request leaves the AppEUI empty. That must be an invalid argument, so that a client
  // can tell a bad question from an owner that is not there.
  pb::GetByAppEUIRequest zero;
  auto empty = client_->GetByAppEUI(Context(), zero, rpc::server::testing::Within());
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().message(), HasSubstr("AppEUI not valid: empty"));
  EXPECT_TRUE(empty.error().root().Is(utils::errors::Type::kInvalidArgument));
}

// Limit and offset count stored announcements, not available ones: the page is cut first and
// filtered afterwards. A page can therefore be shorter than its limit, or empty, while a later one
// still has entries.
TEST_P(DiscoveryTest, GetAllPagesBeforeFilteringAvailability) {
  Identity id;
  Peer up(id);
  // b1 comes first in key order and has no address: never available once the monitor ran.
  pb::Announcement b1 = Handler("b1");
  b1.ServiceName = "broker";
  b1.NetAddress = "";
  pb::Announcement b2 = b1;
  b2.ID = "b2";
  b2.NetAddress = up.server.target();
  // The monitor trusts the announced certificate as the root for its connection, so the peer's own
  // has to be announced for the handshake to succeed.
  b2.Certificate = id.cert;
  Put(b1);
  Put(b2);

  // Before the first pass everything is listed.
  Monitor& monitor = discovery_->StartMonitor();
  EXPECT_EQ(IDs("broker"), (std::vector<std::string>{"b1", "b2"}));

  // The pass is run by hand, without timers. It makes b1 unavailable at once, while b2 is listed
  // only when its connection has reached READY in the background, which is why the next line
  // polls.
  ASSERT_TRUE(discovery_->UpdateStatus().ok());
  ASSERT_TRUE(Eventually([&] { return IDs("broker").size() == 1; }));
  EXPECT_EQ(IDs("broker"), (std::vector<std::string>{"b2"}));
  // Both are monitored: b1 has an entry although there is no address to connect to.
  EXPECT_EQ(monitor.size(), 2u);

  const auto paged = [&](std::string limit, std::string offset) {
    return IDs("broker", rpc::crvctx::OutgoingContextWithMergedMetadata(
                             Context(), {{"limit", limit}, {"offset", offset}}));
  };
  // The page of one from offset 0 holds b1, which the filter then removes. The page from offset 1
  // holds b2 and keeps it.
  EXPECT_EQ(paged("1", "0"), std::vector<std::string>{});
  EXPECT_EQ(paged("1", "1"), (std::vector<std::string>{"b2"}));
  // An offset beyond the two stored announcements gives an empty list and no error.
  EXPECT_EQ(paged("0", "5"), std::vector<std::string>{});
  // Values that do not parse must fail the call. If they were ignored, a client with a typing
  // error would get the full list and take it for its page.
  for (auto [limit, offset] : {std::pair{"x", "0"}, {"1", "-1"}, {"", "0"}}) {
    auto r = TryIDs("broker", rpc::crvctx::OutgoingContextWithMergedMetadata(
                                  Context(), {{"limit", limit}, {"offset", offset}}));
    EXPECT_FALSE(r.ok()) << limit << " " << offset;
  }
}

// Limits and offsets come from outside: any 64-bit value pages without wrapping, from the pool and
// from the cache's memory alike.
TEST_P(DiscoveryTest, PagingAtTheLimits) {
  for (const char* id : {"h1", "h2", "h3"}) Put(Handler(id));
  // This is 2^64 - 1. With an offset of 1, offset plus limit wraps to 0 in 64 bits, and an end
  // computed that way would cut the list to nothing where h2 and h3 are expected. The case of
  // 18446744073709551614 with offset 2 wraps to 0 in the same way.
  const std::string max = "18446744073709551615";
  struct Case {
    std::string limit, offset;
    std::vector<std::string> want;
  } cases[] = {
      {max, "1", {"h2", "h3"}},
      {max, "0", {"h1", "h2", "h3"}},
      {"18446744073709551614", "2", {"h3"}},
      {"1", max, {}},
      {max, max, {}},
      {"2", "1", {"h2", "h3"}},
      {"0", "3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit + " " + c.offset);
    for (int round = 0; round < 2; ++round) {  // the second one from the cache when it is on
      auto got = TryIDs("handler", rpc::crvctx::OutgoingContextWithMergedMetadata(
                                       Context(), {{"limit", c.limit}, {"offset", c.offset}}));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A hash that went away behind the cache (a restart without persistence, an eviction) is written
// whole again by the next announcement, changed or not.
TEST_P(DiscoveryTest, AnnounceRestoresALostRecord) {
  const std::string key = Prefix("discovery") + ":announcement:handler:h1";
  Put(Handler("h1"));
  pb::GetRequest get;
  get.ServiceName = "handler";
  get.ID = "h1";
  // The first round announces the same data again, the second a changed description. Both have to
  // notice that the record is gone, though in the first there is no difference to write.
  for (const char* description : {"the handler", "changed"}) {
    SCOPED_TRACE(description);
    // Read first, so that in the cached run memory still holds the record when Redis loses it.
    ASSERT_TRUE(client_->Get(Context(), get, rpc::server::testing::Within()).ok());
    // Deleted in Redis directly, past the store, so nothing tells the cache about it.
    Command({"DEL", key});
    pb::Announcement a = Handler("h1");
    a.Description = description;
    Put(a);
    const test::StringMap stored = HGetAll(key);
    // The unchanged fields must be back as well: writing just what differs would leave a hash with
    // a description but no ID or address.
    for (const char* field : {"id", "service_name", "net_address", "description"}) {
      EXPECT_TRUE(stored.contains(field)) << field;
    }
    EXPECT_EQ(stored.at("description"), description);
  }
}

// Application and gateway metadata belong to announcements that exist: a made-up ID leaves
// nothing behind. A prefix may come before its broker's announcement.
TEST_P(DiscoveryTest, MetadataOnlyForAnnouncementsThatExist) {
  const auto request = [](std::string service, std::string id, pb::Metadata m) {
    pb::MetadataRequest req;
    req.ServiceName = std::move(service);
    req.ID = std::move(id);
    req.Metadata = std::move(m);
    return req;
  };
  // Both tokens carry the right they need, for app1 and for gw1, so the refusals below are about
  // the missing announcement and not about rights.
  const Context owner =
      With(Token(R"({"iss":"other","sub":"u","scope":["apps:app1"],"apps":{"app1":["delete"]}})"));
  const Context gw = With(Token(R"({"iss":"other","sub":"gw1","type":"gateway"})"));
  for (int i = 0; i < 5; ++i) {
    const std::string ghost = "ghost" + std::to_string(i);
    for (auto [ctx, req] :
         {std::pair{owner, request("handler", ghost, pb::Metadata{pb::Metadata_AppID{"app1"}})},
          std::pair{gw, request("router", ghost, pb::Metadata{pb::Metadata_GatewayID{"gw1"}})}}) {
      auto added = client_->AddMetadata(ctx, req, rpc::server::testing::Within());
      ASSERT_FALSE(added.ok());
      EXPECT_TRUE(added.error().root().Is(utils::errors::Type::kNotFound))
          << added.error().message();
      // Deleting metadata that is not there succeeds, so a client can repeat a delete without
      // having to treat the second one as a failure.
      EXPECT_TRUE(client_->DeleteMetadata(ctx, req, rpc::server::testing::Within()).ok());
    }
  }
  // After ten refused adds and ten deletes no key is left, neither a metadata set nor a record of
  // an owner.
  EXPECT_TRUE(Command({"KEYS", Prefix("discovery") + ":*"}).elements.empty());

  const pb::Metadata prefix{
      pb::Metadata_DevAddrPrefix{types::ParseDevAddrPrefix("26000000/7")->Bytes()}};
  EXPECT_TRUE(client_
                  ->AddMetadata(With(ComponentToken("master", "b1", "broker")),
                                request("broker", "b1", prefix), rpc::server::testing::Within())
                  .ok());
}

// Names that reach a key follow the identifier rule: one holding ':' would name another owner's
// key, or share a hash with another pair.
TEST_P(DiscoveryTest, NamesThatReachAKeyAreIdentifiers) {
  pb::Announcement r = Handler("r1");
  r.ServiceName = "router";
  Put(r);
  // Each token below matches the names it is used with, so the token checks pass and the refusal
  // can come only from the identifier rule.
  pb::Announcement colon = Handler("h1:x");
  auto announced = client_->Announce(With(ComponentToken("master", "h1:x", "handler")), colon,
                                     rpc::server::testing::Within());
  pb::Announcement service = Handler("b");
  // Joined into a key, service "router:a" with ID "b" and service "router" with ID "a:b" both end
  // in "router:a:b". This call and the Get further down try the two halves of that clash.
  service.ServiceName = "router:a";
  auto typed = client_->Announce(With(ComponentToken("master", "b", "router:a")), service,
                                 rpc::server::testing::Within());
  pb::MetadataRequest gw;
  gw.ServiceName = "router";
  gw.ID = "r1";
  // The gateway's token has the same subject, "g:1", so the gateway counts as acting for itself
  // and the ID is what gets refused.
  gw.Metadata = pb::Metadata{pb::Metadata_GatewayID{"g:1"}};
  auto claimed =
      client_->AddMetadata(With(Token(R"({"iss":"other","sub":"g:1","type":"gateway"})")), gw,
                           rpc::server::testing::Within());
  // Reads follow the rule too, since their names also become part of a key.
  pb::GetRequest get;
  get.ServiceName = "router";
  get.ID = "a:b";
  auto read = client_->Get(Context(), get, rpc::server::testing::Within());
  pb::GetByAppIDRequest by;
  by.AppID = "app:x";
  auto owner = client_->GetByAppID(Context(), by, rpc::server::testing::Within());
  // The five results have different types, so each is reduced to a Status that one table can hold.
  const auto status = [](const auto& got) { return got.ok() ? Status() : Status(got.error()); };
  const std::pair<const char*, Status> cases[] = {{"announce ID", status(announced)},
                                                  {"service name", status(typed)},
                                                  {"gateway ID", status(claimed)},
                                                  {"get", status(read)},
                                                  {"by app ID", status(owner)}};
  for (const auto& [name, st] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().root().Is(utils::errors::Type::kInvalidArgument))
        << st.error().message();
  }
  const auto keys = Command({"KEYS", Prefix("discovery") + ":*"}).elements;
  ASSERT_EQ(keys.size(), 1u);  // r1 alone
  EXPECT_EQ(keys[0].str, Prefix("discovery") + ":announcement:router:r1");
}

// The connectivity monitor against components served on loopback, on the test's clock.
TEST_P(DiscoveryTest, MonitorFollowsConnections) {
  test::LogCapture logs;
  Monitor& monitor = discovery_->StartMonitor(logs.logger());
  Identity id, other;
  auto router = std::make_unique<Peer>(id);
  pb::Announcement r1 = Handler("r1");
  r1.ServiceName = "router";
  // The monitor dials the part before the first comma, so the second address must make no
  // difference.
  r1.NetAddress = router->server.target() + ",127.0.0.1:9";
  r1.Certificate = id.cert;
  // Dialled with TLS on the system's roots, which do not hold the component's certificate.
  pb::Announcement r2 = r1;
  r2.ID = "r2";
  // r2 keeps r1's address, so the certificate alone decides that one connection comes up and the
  // other does not. A text that cannot be read as a certificate makes the monitor fall back to its
  // root certificates.
  r2.Certificate = "not a certificate";
  Put(r1);
  Put(r2);
  ASSERT_TRUE(discovery_->UpdateStatus().ok());
  ASSERT_TRUE(Eventually([&] { return IDs("router") == std::vector<std::string>{"r1"}; }));
  const auto lines = [&](std::string text) {
    int n = 0;
    // Adds 1 for each message that contains the text, as a true comparison counts as 1.
    for (const auto& e : logs.Entries()) n += e.message.find(text) != std::string::npos;
    return n;
  };
  // A busy machine may not let the watcher see CONNECTING on the way to the next state.
  const auto went = [&](const std::string& router_id, const std::string& to) {
    int n = 0;
    for (const auto& e : logs.Entries()) {
      n += e.message.starts_with("Connection to router " + router_id + " went from ") &&
           e.message.ends_with(" to " + to);
    }
    return n;
  };
  EXPECT_GE(went("r1", "READY"), 1);
  EXPECT_TRUE(Eventually([&] { return went("r2", "TRANSIENT_FAILURE") > 0; }));
  // A failed attempt moves the time of r2's last change but not the time it was last available, so
  // no number of attempts gets it listed.
  EXPECT_EQ(IDs("router"), std::vector<std::string>{"r1"});

  // The component goes away: still listed while its reconnection attempts come within 10
  // minutes of leaving READY.
  router->server.Stop();
  // The clock may move only after the drop is recorded: leaving READY stamps the current time as
  // the last availability, and the 9 minutes below have to count from there. The log line is
  // written after that stamp, so waiting for it is enough.
  ASSERT_TRUE(Eventually([&] { return lines("Connection to router r1 went from READY to") > 0; }));
  clock_.Advance(std::chrono::minutes(9));
  ASSERT_TRUE(Eventually([&] { return went("r1", "TRANSIENT_FAILURE") > 0; }));
  // Longer than two of the watcher's 250 ms slices, so it has time to count another change at
  // minute 9. That is within the 10 minutes allowed, and r1 must still be listed.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(IDs("router"), std::vector<std::string>{"r1"});
  // Past 10 minutes it is dropped at the next change.
  clock_.Advance(std::chrono::minutes(2));
  // The next slice spent in TRANSIENT_FAILURE stamps a change 11 minutes after r1 left READY,
  // which is over the 10 allowed.
  ASSERT_TRUE(Eventually([&] { return IDs("router").empty(); }));

  // A deleted announcement loses its entry at the next pass.
  ASSERT_TRUE(store_->Delete("router", "r2").ok());
  ASSERT_TRUE(discovery_->UpdateStatus().ok());
  // What remains is r1: it cannot be reached, but it is still announced and so still monitored.
  EXPECT_EQ(monitor.size(), 1u);
}

// A component that announces itself after the first pass is listed about a second later, once
// its connection is up, not at the next pass a minute on.
TEST_P(DiscoveryTest, AnAnnounceBringsThePassForward) {
  pb::Announcement unreachable = Handler("h0");
  // Without an address there is no connection that could come up, so h0 leaves the list with the
  // first pass. That makes the pass visible from outside.
  unreachable.NetAddress = "";
  Put(unreachable);
  // The timers run on the test's clock, so a pass that is due later does not run until the test
  // advances the time.
  utils::timer::Service timers(clock_);
  discovery_->MonitorServiceConnectivity(timers, component_->Workers());
  // Listed until the first pass has run.
  ASSERT_TRUE(Eventually([&] {
    // Advances by nothing: the pass waited for is the one due immediately, and the regular one
    // stays a full minute away.
    clock_.Advance(std::chrono::nanoseconds(0));
    return IDs("handler").empty();
  }));
  Identity id;
  Peer router(id);
  pb::Announcement r1 = Handler("r1");
  r1.ServiceName = "router";
  r1.NetAddress = router.server.target();
  r1.Certificate = id.cert;
  Put(r1);
  // The table has no entry for r1 yet, and the filter drops what it does not know, so a new
  // component is unlisted until a pass has seen it.
  EXPECT_EQ(IDs("router"), std::vector<std::string>{});
  // One second is far short of the 60 between regular passes, so r1 can be listed only through the
  // pass that its announcement asked for.
  clock_.Advance(Monitor::kSoon);
  EXPECT_TRUE(Eventually([&] { return IDs("router") == std::vector<std::string>{"r1"}; }));
  // Done here and not left to TearDown, which runs after this test's locals are gone: the timer
  // service is one of them and must outlive the monitor that uses it.
  discovery_->Shutdown();
}

// A component that renews its certificate gets a connection that trusts the new one; the old
// connection would fail its handshake forever.
TEST_P(DiscoveryTest, MonitorRedialsARenewedCertificate) {
  discovery_->StartMonitor();
  // The peer serves new_id from the start, while the first announcement carries old_id's
  // certificate. The first connection therefore trusts the wrong one and cannot complete its
  // handshake.
  Identity old_id, new_id;
  Peer router(new_id);
  pb::Announcement r1 = Handler("r1");
  r1.ServiceName = "router";
  r1.NetAddress = router.server.target();
  r1.Certificate = old_id.cert;
  Put(r1);
  ASSERT_TRUE(discovery_->UpdateStatus().ok());
  // Gives the dial time to fail. That r1 stays unlisted cannot be polled for, so a fixed wait has
  // to do.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(IDs("router"), std::vector<std::string>{});

  r1.Certificate = new_id.cert;
  Put(r1);
  // Service and ID are the same, so the pass finds the old entry. The changed certificate makes it
  // cancel that entry and open a new connection with the new root.
  ASSERT_TRUE(discovery_->UpdateStatus().ok());
  EXPECT_TRUE(Eventually([&] { return IDs("router") == std::vector<std::string>{"r1"}; }));
}

// A read the cache holds needs no worker: it is answered while every worker is busy. A miss
// waits for one.
TEST_P(DiscoveryTest, CachedReadsNeedNoWorker) {
  pb::Announcement b1 = Handler("b1");
  b1.ServiceName = "broker";
  Put(b1);
  // This list and the single Get below fill the cache when it is on, one for each kind of read
  // tried later.
  ASSERT_EQ(IDs("broker"), std::vector<std::string>{"b1"});
  pb::GetRequest get;
  get.ServiceName = "broker";
  get.ID = "b1";
  ASSERT_TRUE(client_->Get(Context(), get, rpc::server::testing::Within()).ok());

  std::promise<void> release;
  // A plain future has a single holder; the shared one is copied into each task, and one set_value
  // frees them all.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> busy{0};
  for (std::size_t i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(component_->Workers()
                    .TrySubmit([released, &busy] {
                      ++busy;
                      released.wait();
                    })
                    .ok());
  }
  // An accepted task may still be queued. Only when all four have counted themselves is there no
  // worker left to serve a read.
  ASSERT_TRUE(Eventually([&] { return busy == kWorkers; }));
  pb::GetServiceRequest all;
  all.ServiceName = "broker";
  // In the uncached run both reads must fail by running into this deadline, so it is kept short.
  const auto quick = [] { return rpc::server::testing::Within(std::chrono::milliseconds(500)); };
  auto listed = client_->GetAll(Context(), all, quick());
  auto got = client_->Get(Context(), get, quick());
  // Comes before the checks, so that an assertion that ends the test early does not leave workers
  // blocked while the component is torn down.
  release.set_value();
  // The parameter is the expected outcome: the read succeeds with the cache and times out without
  // it.
  EXPECT_EQ(listed.ok(), GetParam()) << (listed.ok() ? "" : listed.error().message());
  EXPECT_EQ(got.ok(), GetParam()) << (got.ok() ? "" : got.error().message());
  if (listed.ok()) {
    ASSERT_EQ(listed->Services.size(), 1u);
    EXPECT_EQ(listed->Services[0].ID, "b1");
  }

  // A write drops what the cache held: the next read sees it.
  pb::Announcement b2 = b1;
  b2.ID = "b2";
  Put(b2);
  b1.Description = "moved";
  Put(b1);
  EXPECT_EQ(IDs("broker"), (std::vector<std::string>{"b1", "b2"}));
  auto again = client_->Get(Context(), get, rpc::server::testing::Within());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Description, "moved");
}

// A broker announces itself through its component and adds its prefix; a router finds it through
// its own discovery client.
TEST_P(DiscoveryTest, ComponentsFindEachOther) {
  // Gives each component its own directory with its own key pair and certificate, so broker and
  // router share nothing but the address and certificate of the discovery server.
  const auto settings = [&](const test::TempDir& dir, std::string id, std::string token) {
    EXPECT_TRUE(utils::security::GenerateKeypair(dir.path()).ok());
    EXPECT_TRUE(utils::security::GenerateCert(dir.path(), id, {"127.0.0.1"}).ok());
    // Discovery's certificate is trusted through the key directory.
    EXPECT_TRUE(utils::security::WriteFileAtomic(dir.Path("ca.cert"), identity_.cert, 0644).ok());
    return config::MemoryReader{{"id", id},
                                {"key-dir", dir.path()},
                                {"tls", true},
                                {"auth-token", token},
                                {"discovery-address", target_}};
  };
  test::TempDir broker_dir{"crv-broker"}, router_dir{"crv-router"};
  // The token's subject and type equal the component's ID and service name, as AnnounceChecks
  // demands.
  auto broker = component::Component::New(
      settings(broker_dir, "broker-1", ComponentToken("master", "broker-1", "broker")), log::Noop(),
      "broker", "127.0.0.1:1902");
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  ASSERT_TRUE((*broker)->Announce().ok());

  // As the prefix is registered: with the broker's token from the master account server.
  pb::MetadataRequest prefix;
  prefix.ServiceName = "broker";
  prefix.ID = "broker-1";
  prefix.Metadata =
      pb::Metadata{pb::Metadata_DevAddrPrefix{types::ParseDevAddrPrefix("26000000/20")->Bytes()}};
  // Dialled through the broker's own pool, so the call relies on the trust set up in its key
  // directory and not on the fixture's client.
  auto conn = (*broker)->Pool().DialSecure(target_);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto added = pb::DiscoveryClient(*conn).AddMetadata(
      (*broker)->GetContext((*broker)->AccessToken()), prefix, rpc::server::testing::Within());
  ASSERT_TRUE(added.ok()) << added.error().message();

  // The router has no token, because it makes only reads and those are open.
  auto router = component::Component::New(settings(router_dir, "router-1", ""), log::Noop(),
                                          "router", "127.0.0.1:1901");
  ASSERT_TRUE(router.ok()) << router.error().message();
  api::discovery::discoveryclient::Client& found = *(*router)->Discovery();
  auto one = found.Get("broker", "broker-1");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ((*one)->NetAddress, "127.0.0.1:1902");
  EXPECT_EQ((*one)->PublicKey, (*broker)->Identity().PublicKey);
  EXPECT_EQ((*one)->Certificate, (*broker)->Identity().Certificate);
  EXPECT_EQ((*one)->ServiceVersion, (*broker)->Identity().ServiceVersion);
  // The prefix was added in a separate call after the announcement, and Get must bring the two
  // together.
  ASSERT_EQ((*one)->Metadata.size(), 1u);
  EXPECT_EQ((*one)->Metadata[0].GetDevAddrPrefix(), prefix.Metadata.GetDevAddrPrefix());

  // No monitor runs in this test, so the broker is listed without anyone having tried to connect
  // to it.
  auto all = found.GetAll("broker");
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->ID, "broker-1");

  // A /20 prefix fixes the first 20 bits, here the hex digits 26000, so it covers 26000000 to
  // 26000fff. The first address is the last one inside and must find the broker; the second,
  // 26001000, is the first one outside and must find none.
  for (auto [addr, want] : {std::pair{types::DevAddr{{0x26, 0x00, 0x0f, 0xff}}, 1u},
                            {types::DevAddr{{0x26, 0x00, 0x10, 0x00}}, 0u}}) {
    auto brokers = found.GetAllBrokersForDevAddr(addr);
    ASSERT_TRUE(brokers.ok()) << brokers.error().message();
    ASSERT_EQ(brokers->size(), want);
    if (want == 1) {
      EXPECT_EQ((*brokers)[0]->ID, "broker-1");
    }
  }
}

}  // namespace
}  // namespace crv::core::discovery
