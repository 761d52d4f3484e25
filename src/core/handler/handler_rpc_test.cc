// "handler.Handler" served by the real handler on loopback, announced in the network's discovery
// for its application: the broker's challenge and join reach it, other callers do not.

#include "core/handler/handler_rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/pool/announcement.h"
#include "config/memory_reader.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "core/handler/join_test_util.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/network/network.h"
#include "testing/redis_fixture.h"

namespace crv::core::handler {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the join fixtures
using ::testing::HasSubstr;
namespace errors = utils::errors;

// Registered while statics are built, before the tests run; GoogleTest owns the environment and
// deletes it. The variable exists only for that effect.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

// A handler on a real Redis store behind a TLS server, within a test network whose router r1 and
// broker reach it through its announcement. SetUp's order matters: the server's target must be
// known before the peer is announced, the peer must exist before the broker starts, and Init needs
// the broker to connect to.
class HandlerRPCTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    storage::redis::Options ro;
    ro.address = address();
    redis_ = std::make_shared<storage::redis::Client>(ro);
    devices_ = std::make_shared<HeldStore>(device::NewRedisDeviceStore(redis_, Prefix("handler")));
    handler_ = std::make_unique<Handler>(
        devices_, application::NewRedisApplicationStore(redis_, Prefix("handler")),
        config::MemoryReader{{std::string(kBrokerIDKey), "broker-1"}});
    server_ = std::make_unique<test::network::TLSServer>(
        identity_,
        [this](rpc::server::ServerBuilder& b) { ASSERT_TRUE(handler_->RegisterRPC(b).ok()); });

    test::network::Options o;
    o.routers = {"r1"};
    // In place of a stand-in: the broker challenges this handler for the application.
    o.before_broker = [this](test::network::Network& net) {
      // Runs inside the Network constructor, which is why component_ can be asserted right after
      // it.
      component_ = net.NewPeer("handler", "handler-1", server_->target(), &identity_);
      net.AddMetadata("handler", "handler-1",
                      api::discovery::Metadata{api::discovery::Metadata_AppID{"app"}});
    };
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    ASSERT_EQ(net_->error(), "");
    ASSERT_TRUE(component_);
    // The network server's entry for the device and the handler's entry below carry the same EUIs
    // and IDs. Only the handler's is given the AppKey.
    networkserver::device::Device ns;
    ns.app_eui = kAppEUI;
    ns.dev_eui = kDevEUI;
    ns.app_id = "app";
    ns.dev_id = "dev";
    net_->PutDevice(ns);
    Status s = handler_->Init(*component_);
    ASSERT_TRUE(s.ok()) << s.error().message();

    device::Device d;
    d.app_id = "app";
    d.dev_id = "dev";
    d.app_eui = kAppEUI;
    d.dev_eui = kDevEUI;
    d.app_key = kAppKey;
    ASSERT_TRUE(devices_->Set(d).ok());
  }
  // GoogleTest runs this even after a failed assertion in SetUp, hence the null checks. The server
  // stops first, so that no new call meets a handler shutting down; the workers stop after
  // Shutdown has ended the work on them. handler_ goes before component_, to which it keeps a
  // plain pointer.
  void TearDown() override {
    if (server_) server_->Stop();
    if (handler_) handler_->Shutdown();
    if (component_) component_->Workers().Stop();
    handler_.reset();
    server_.reset();
    component_.reset();
    net_.reset();
  }

  // The handler's service as the component c reaches it: through its announcement.
  api::handler::HandlerClient ClientOf(component::Component& c) {
    // An EXPECT, because ASSERT macros return without a value and this function has one to return.
    auto conn = api::pool::DialAnnouncement(component_->Identity(), &c.Pool());
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    return api::handler::HandlerClient(*conn);
  }

  // A join as a router sends it: DevNonce bytes 0x10, 0x20 in the frame, and a single downlink
  // option, so that the test knows which one must come back.
  static api::broker::DeviceActivationRequest RouterJoin() {
    api::broker::DeviceActivationRequest r;
    r.Payload = JoinRequestFrame({0x10, 0x20});
    r.AppEUI = kAppEUI;
    r.DevEUI = kDevEUI;
    r.ProtocolMetadata = SF7();
    r.GatewayMetadata.GatewayID = "gw";
    r.GatewayMetadata.Frequency = 868100000;
    auto& o = r.DownlinkOptions.emplace_back();
    o.Identifier = "r1:1";
    o.Score = 10;
    o.GatewayID = "gw";
    lw::TxConfiguration tx;
    tx.Modulation = lw::Modulation::LORA;
    tx.DataRate = "SF7BW125";
    tx.CodingRate = "4/5";
    o.ProtocolConfiguration.Protocol =
        api::protocol::TxConfiguration_LoRaWAN{api::runtime::Ptr<lw::TxConfiguration>(tx)};
    o.GatewayConfiguration.Frequency = 868100000;
    lw::ActivationMetadata am;
    am.AppEUI = kAppEUI;
    am.DevEUI = kDevEUI;
    am.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
    r.ActivationMetadata.emplace().Protocol =
        api::protocol::ActivationMetadata_LoRaWAN{api::runtime::Ptr<lw::ActivationMetadata>(am)};
    return r;
  }

  // One identity for the server and the announced peer, so a caller that dials by the announcement
  // meets the identity it names.
  test::network::Identity identity_{"crv-handler-join"};
  std::unique_ptr<test::network::Network> net_;
  std::shared_ptr<storage::redis::Client> redis_;
  // Counts the reads, which shows whether a call got as far as the device.
  std::shared_ptr<HeldStore> devices_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<test::network::TLSServer> server_;
  std::unique_ptr<component::Component> component_;
};

// Goes the whole way round: the router's join makes the broker challenge the handler and then
// activate with it, and the accept comes back to the router. The device in the store must then
// agree with the accept.
TEST_F(HandlerRPCTest, AJoinThroughTheBrokersChallengeGetsAnAccept) {
  auto& router = net_->Router("r1").component();
  auto conn = router.Pool().DialSecure(net_->broker_target());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  api::broker::BrokerClient broker(*conn);
  auto res =
      broker.Activate(router.GetContext(""), RouterJoin(), rpc::server::testing::Within(30s));
  ASSERT_TRUE(res.ok()) << res.error().message();

  codec::PHYPayload accept;
  ASSERT_TRUE(res->Payload.has_value());
  ASSERT_TRUE(accept.UnmarshalBinary(*res->Payload).ok());
  // Decrypted first: a join accept's MIC is computed over the plaintext.
  ASSERT_TRUE(accept.DecryptJoinAcceptPayload(Key()).ok());
  EXPECT_TRUE(*accept.ValidateMIC(Key()));
  const auto* ja = accept.MACPayload.As<codec::JoinAcceptPayload>();
  ASSERT_NE(ja, nullptr);
  auto d = devices_->Get("app", "dev");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->dev_addr.bytes, ja->DevAddr.bytes);
  // The mask drops the lowest bit, so a first byte of 0x26 or 0x27 passes: only the upper seven
  // bits are fixed.
  EXPECT_EQ(d->dev_addr.bytes[0] & 0xFE, 0x26);  // from the network server's prefix
  ASSERT_TRUE(d->used_dev_nonces.has_value());
  EXPECT_EQ(*d->used_dev_nonces, (std::vector<device::DevNonce>{{{0x10, 0x20}}}));
  ASSERT_TRUE(res->DownlinkOption);
  EXPECT_EQ(res->DownlinkOption->Identifier, "r1:1");
}

// The join calls are the broker's: a router, a caller without a token, and a broker with a
// request that does not validate never reach the device.
TEST_F(HandlerRPCTest, OnlyABrokersValidCallsReachTheDevice) {
  api::broker::ActivationChallengeRequest challenge;
  challenge.Payload = JoinRequestFrame({1, 2});
  challenge.AppID = "app";
  challenge.DevID = "dev";
  api::broker::DeduplicatedDeviceActivationRequest join = Join({1, 2});

  auto& router = net_->Router("r1").component();
  api::handler::HandlerClient as_router = ClientOf(router);
  // The refused calls below must leave this count as it is.
  const int reads = devices_->gets();
  auto c = as_router.ActivationChallenge(router.GetContext(""), challenge,
                                         rpc::server::testing::Within(30s));
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), HasSubstr("Caller is not a broker"));
  EXPECT_EQ(errors::GetErrType(c.error()), "permission denied");
  auto a = as_router.Activate(router.GetContext(""), join, rpc::server::testing::Within(30s));
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error().message(), HasSubstr("Caller is not a broker"));

  // No token at all: this fails in the context check, before the service name is looked at, so no
  // particular message is expected.
  auto anonymous = as_router.ActivationChallenge(rpc::crvctx::Context(), challenge,
                                                 rpc::server::testing::Within(30s));
  ASSERT_FALSE(anonymous.ok());

  auto& broker = net_->broker_component();
  api::handler::HandlerClient as_broker = ClientOf(broker);
  api::broker::DeduplicatedDeviceActivationRequest invalid = join;
  // An empty message in place of the one Join made fails validation after the caller was accepted
  // as a broker.
  invalid.Message.emplace();
  auto v = as_broker.Activate(broker.GetContext(""), invalid, rpc::server::testing::Within(30s));
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error().message(), HasSubstr("Invalid Activation Request: Message not valid"));
  EXPECT_EQ(devices_->gets(), reads);

  // The broker's own challenge is answered.
  auto ok = as_broker.ActivationChallenge(broker.GetContext(""), challenge,
                                          rpc::server::testing::Within(30s));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // One more read shows that the counter does see a call that gets through.
  EXPECT_EQ(devices_->gets(), reads + 1);
}

}  // namespace
}  // namespace crv::core::handler
