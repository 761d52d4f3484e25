/*
 * Runs a real Router and RouterRPC behind a loopback server and drives them with the generated
 * client, from the identity check to the downlink. The fixture signs gateway tokens with one
 * account key and gives the router the public half, so tokens are verified as in service. Since
 * identification happens on a worker after a stream has opened, the tests wait for its effects
 * with Eventually or read the outcome from the stream's end. A derived fixture lowers the uplink
 * rate to 1 to reach the limit.
 */
#include "core/router/rpc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "config/memory_reader.h"
#include "core/router/test_claims.h"
#include "grpc/crvctx/crvctx.h"
#include "testing/eventually.h"
#include "testing/rpc/loopback.h"
#include "testing/temp_dir.h"
#include "utils/security/keys.h"

namespace crv::core::router {
namespace {

using utils::security::PrivateKey;

// Made once and kept for the whole process: the tokens and the public key given to the router in
// SetUp must come from the same pair, or no token would verify.
const PrivateKey& AccountKey() {
  static const PrivateKey* k = new PrivateKey(EVP_EC_gen("P-256"));
  return *k;
}

std::string GatewayToken(std::string_view subject) {
  return *account::claims::Sign(utils::security::JWSAlgorithm::kES256,
                                account::claims::ToJSON(testing::GatewayClaims("account", subject)),
                                AccountKey());
}

// Gateways as generated Router clients against the router's service on loopback.
class RouterRPCTest : public ::testing::Test {
 protected:
  // Read in SetUp, so a derived fixture can change it in its constructor, which runs earlier.
  std::int64_t uplink_rate_ = 1500;

  void SetUp() override {
    ASSERT_TRUE(utils::security::GenerateKeypair(keys_.path()).ok());
    const config::MemoryReader settings{{"id", "r1"}, {"key-dir", keys_.path()}};
    auto c = component::Component::New(settings, log::Noop(), "router", "127.0.0.1:1901");
    ASSERT_TRUE(c.ok()) << c.error().message();
    component_ = std::move(*c);
    Options o;
    o.id = "r1";
    o.log = log::Noop();
    o.timers = &component_->Timers();
    o.clock = &utils::clock::SystemClock();
    o.uplink_rate = uplink_rate_;
    const std::string pem = *utils::security::PublicPEM(AccountKey());
    // The map key is the issuer that GatewayToken writes into its claims. The provider returns the
    // same key whatever its bool argument is.
    o.token_keys = account::tokenkey::FuncProvider(
        {{"account", [pem](bool) -> Result<account::tokenkey::TokenKey> {
            return account::tokenkey::TokenKey{"ES256", pem};
          }}});
    router_ = std::make_unique<Router>(config::MemoryReader{}, o);
    rpc_ = std::make_unique<RouterRPC>(*router_, *component_, o);
    server_ = std::make_unique<test::Loopback>(
        [this](rpc::server::ServerBuilder& b) { rpc_->RegisterRPC(b); });
    ASSERT_EQ(server_->error(), "");
    client_ = std::make_unique<api::router::RouterClient>(server_->Connect());
  }
  void TearDown() override {
    // Client and server go first, while the service, router and component that running calls refer
    // to still exist.
    client_.reset();
    server_.reset();
  }

  static rpc::crvctx::Context As(std::string_view id, std::string_view token) {
    std::vector<std::pair<std::string_view, std::string_view>> md{{"id", id}};
    // An empty token is left out of the metadata altogether, so the "no token" case tests a
    // missing entry and not an empty one.
    if (!token.empty()) md.emplace_back("token", token);
    return rpc::crvctx::OutgoingContextWithMergedMetadata(rpc::crvctx::Context(), md);
  }

  test::TempDir keys_{"crv-router"};
  // Declared in order of dependence: members are destroyed in reverse, so rpc_ goes before the
  // router and component it refers to.
  std::unique_ptr<component::Component> component_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<RouterRPC> rpc_;
  std::unique_ptr<test::Loopback> server_;
  std::unique_ptr<api::router::RouterClient> client_;
};

TEST_F(RouterRPCTest, StatusStreamOfAnAuthenticatedGateway) {
  auto s = client_->GatewayStatus(As("gw-1", GatewayToken("gw-1")), test::Within());
  ASSERT_TRUE(s.ok());
  api::gateway::Status st;
  st.Description = "one";
  ASSERT_TRUE(s->Send(st).ok());
  st.Description = "two";
  ASSERT_TRUE(s->Send(st).ok());
  // The server replies once it has read the end of the stream, and it reads on only after the
  // previous message is handled. Both statuses are therefore in place here, and "two" is the later
  // one.
  auto done = s->CloseAndRecv();
  ASSERT_TRUE(done.ok()) << done.error().message();
  auto gw = router_->FindGateway("gw-1");
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->status().Get()->Description, "two");
  // The client set neither this field nor Router; both were filled in on the router's side.
  EXPECT_TRUE(gw->status().Get()->GatewayTrusted);
  EXPECT_EQ(gw->status().Get()->Router, "r1");
}

TEST_F(RouterRPCTest, StreamsOfCallersThatAreNotTheGatewayAreRefused) {
  struct Case {
    const char* name;
    std::string id, token, want;
  };
  const Case cases[] = {
      {"no token", "gw-1", "", "Gateway not authenticated"},
      {"another gateway's token", "gw-2", GatewayToken("gw-1"), "not consistent"},
      {"no id", "", GatewayToken("gw-1"), "does not contain id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = client_->GatewayStatus(As(c.id, c.token), test::Within());
    ASSERT_TRUE(s.ok());
    (void)s->Send(api::gateway::Status{});
    // Opening the stream succeeds even for a refused caller, as the check runs later on a worker.
    // The refusal arrives with the reply here, and with the first Recv for the subscription below.
    auto done = s->CloseAndRecv();
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().message().find(c.want), std::string::npos) << done.error().message();
    auto sub = client_->Subscribe(As(c.id, c.token), api::router::SubscribeRequest{},
                                  test::Within());
    ASSERT_TRUE(sub.ok());
    auto first = sub->Recv();
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().message().find(c.want), std::string::npos);
  }
  // A refused caller must leave no gateway entry behind.
  EXPECT_EQ(router_->gateways(), 0u);
}

TEST_F(RouterRPCTest, DownlinkReachesTheSubscriberAndLeavingEndsTheSubscription) {
  auto sub = client_->Subscribe(As("gw-1", GatewayToken("gw-1")), api::router::SubscribeRequest{},
                                test::Within());
  ASSERT_TRUE(sub.ok());
  // The client has its stream before the worker has subscribed it, and a downlink sent earlier
  // would find no subscriber.
  ASSERT_TRUE(test::Eventually([&] {
    auto gw = router_->FindGateway("gw-1");
    return gw && gw->schedule().IsActive();
  }));
  auto gw = router_->FindGateway("gw-1");
  gw->schedule().Sync(1'000'000);
  const auto slot = gw->schedule().GetOption(2'000'000, 100);  // due now
  api::broker::DownlinkMessage down;
  down.Payload = std::vector<std::uint8_t>{7};
  auto& o = down.DownlinkOption.emplace();
  // The option is named by router id and slot id, joined by a colon, so that HandleDownlink can
  // find the slot taken above.
  o.Identifier = "r1:" + slot.id;
  o.GatewayID = "gw-1";
  ASSERT_TRUE(router_->HandleDownlink(down).ok());
  auto got = sub->Recv();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Payload, std::vector<std::uint8_t>{7});
  sub->Cancel();
  EXPECT_TRUE(test::Eventually([&] { return !gw->schedule().IsActive(); }));
}

int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // A line such as "Threads:" followed by a tab and 12 leaves the tab and 12 after the first 8
    // characters; stoi skips the tab and gives 12. The file exists on Linux.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(RouterRPCTest, AThousandGatewayStreamsTakeNoThreadEach) {
  std::vector<api::router::Router_UplinkClient> streams;
  api::router::UplinkMessage invalid;
  invalid.Message.emplace();  // handled and refused: the stream is up and reads on
  auto open = [&](std::size_t n) {
    // Tops up to n streams and keeps the earlier ones open: open(1000) after open(10) adds 990.
    while (streams.size() < n) {
      const std::string id = "gw-" + std::to_string(streams.size());
      auto s = client_->Uplink(As(id, GatewayToken(id)), test::Within(std::chrono::minutes(2)));
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(s->Send(invalid).ok());
      streams.push_back(std::move(*s));
    }
    ASSERT_TRUE(test::Eventually([&] { return router_->gateways() == n; }, std::chrono::minutes(1)));
  };
  open(10);
  const int with_ten = Threads();
  open(1000);
  // The 990 further streams may add at most 8 threads in total, which leaves room for pool growth
  // but not for a thread per stream.
  EXPECT_LE(Threads(), with_ten + 8);
  // An OK reply shows that the invalid uplink was dropped without ending its stream.
  for (auto& s : streams) EXPECT_TRUE(s.CloseAndRecv().ok());
}

class RouterRPCLimitTest : public RouterRPCTest {
 protected:
  RouterRPCLimitTest() { uplink_rate_ = 1; }
};

TEST_F(RouterRPCLimitTest, JoinsOverTheUplinkLimitAreRefusedAtOnceAndInvalidUplinksTakeNoToken) {
  const auto gw1 = As("gw-1", GatewayToken("gw-1"));
  auto up = client_->Uplink(gw1, test::Within());
  ASSERT_TRUE(up.ok());
  api::router::UplinkMessage invalid;
  invalid.Message.emplace();  // a frame of no protocol
  ASSERT_TRUE(up->Send(invalid).ok());
  // Waiting for the reply makes sure that the uplink has been dealt with before the joins are
  // sent.
  ASSERT_TRUE(up->CloseAndRecv().ok());

  // The one token is still there: this join is handled (and fails: nobody subscribed).
  auto first = client_->Activate(gw1, api::router::DeviceActivationRequest{}, test::Within());
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("not available for downlink"), std::string::npos)
      << first.error().message();
  auto second = client_->Activate(gw1, api::router::DeviceActivationRequest{}, test::Within());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().status_code(), utils::errors::Code::kResourceExhausted)
      << second.error().message();
  EXPECT_EQ(second.error().status_message(), "Gateway reached uplink rate limit");
  // Other gateways have their own limit.
  auto other = client_->Activate(As("gw-2", GatewayToken("gw-2")),
                                 api::router::DeviceActivationRequest{}, test::Within());
  ASSERT_FALSE(other.ok());
  // This join fails too, for want of a subscriber, but not because of the limit that gw-1 has used
  // up.
  EXPECT_NE(other.error().status_code(), utils::errors::Code::kResourceExhausted);
}

}  // namespace
}  // namespace crv::core::router
