// The broker among real components on loopback: discovery, the network server, routers and
// handlers as their stream sets.

#include "testing/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "api/broker/broker.crv.grpc.h"
#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "grpc/server/rpc_test_util.h"
#include "lorawan/phy_payload.h"
#include "testing/eventually.h"
#include "testing/hex.h"
#include "testing/logcapture/log_capture.h"
#include "testing/redis_fixture.h"

namespace crv::core::broker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace lw = ::crv::api::protocol::lorawan;
namespace codec = ::crv::lorawan;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

const types::DevAddr kAddr = test::FromHex<types::DevAddr>("26011B2C");
const types::NwkSKey kKey = test::FromHex<types::NwkSKey>("000102030405060708090A0B0C0D0E0F");
const codec::AES128Key kAppKey =
    test::FromHex<codec::AES128Key>("00112233445566778899AABBCCDDEEFF");

class NetworkTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    test::network::Options o;
    o.routers = {"r1", "r2"};
    o.handlers = {{"h1", {"app"}, kAppKey}};
    o.log = logs_.logger();
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    ASSERT_EQ(net_->error(), "");
    networkserver::device::Device d;
    d.app_eui = test::FromHex<types::AppEUI>("70B3D57ED0000001");
    d.dev_eui = test::FromHex<types::DevEUI>("0102030405060708");
    d.app_id = "app";
    d.dev_id = "dev";
    d.dev_addr = kAddr;
    d.nwk_s_key = kKey;
    d.f_cnt_up = 5;
    net_->PutDevice(d);
  }
  void TearDown() override {
    net_.reset();
    if (HasFailure()) {
      for (const auto& e : logs_.Entries()) {
        if (e.level >= log::Level::kWarn) std::cerr << e.console << "\n";
      }
    }
  }

  static api::broker::UplinkMessage Copy(
      std::uint32_t fcnt, std::string gateway,
      std::vector<std::pair<std::string, std::uint32_t>> options) {
    codec::PHYPayload p;
    p.MHDR.MType = codec::MType::UnconfirmedDataUp;
    auto mac = std::make_unique<codec::MACPayload>();
    mac->FHDR.DevAddr = codec::DevAddr(kAddr.bytes);
    mac->FHDR.FCnt = fcnt;
    mac->FPort = 1;
    mac->FRMPayload.emplace_back(
        std::make_unique<codec::DataPayload>(std::vector<std::uint8_t>{7}));
    p.MACPayload = std::move(mac);
    codec::AES128Key k;
    k.bytes = kKey.bytes;
    EXPECT_TRUE(p.SetMIC(k).ok());
    api::broker::UplinkMessage up;
    up.Payload = *p.MarshalBinary();
    lw::Metadata md;
    md.Modulation = lw::Modulation::LORA;
    md.DataRate = "SF7BW125";
    md.CodingRate = "4/5";
    md.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
    md.FCnt = fcnt;
    up.ProtocolMetadata.Protocol =
        api::protocol::RxMetadata_LoRaWAN{api::runtime::Ptr<lw::Metadata>(std::move(md))};
    up.GatewayMetadata.GatewayID = std::move(gateway);
    up.GatewayMetadata.SNR = 5;
    up.GatewayMetadata.Frequency = 868100000;
    for (auto& [id, score] : options) {
      auto& o = up.DownlinkOptions.emplace_back();
      o.Identifier = id;
      o.Score = score;
      o.GatewayID = "gw";
      lw::TxConfiguration tx;
      tx.Modulation = lw::Modulation::LORA;
      tx.DataRate = "SF7BW125";
      tx.CodingRate = "4/5";
      o.ProtocolConfiguration.Protocol =
          api::protocol::TxConfiguration_LoRaWAN{api::runtime::Ptr<lw::TxConfiguration>(tx)};
      o.GatewayConfiguration.Frequency = 868100000;
    }
    return up;
  }

  test::LogCapture logs_;
  std::unique_ptr<test::network::Network> net_;
};

TEST_F(NetworkTest, CopiesFromTwoRoutersReachTheHandlerAsOneAndTheAnswerGoesBack) {
  net_->Router("r1").Uplink(Copy(6, "gw-a", {{"r1:42", 20}}));
  net_->Router("r2").Uplink(Copy(6, "gw-b", {{"r2:7", 30}}));
  net_->Router("r1").Uplink(Copy(6, "gw-c", {{"r1:43", 25}}));
  auto got = net_->Handler("h1").NextUplink(30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DevID, "dev");
  ASSERT_EQ(got->GatewayMetadata.size(), 3u);
  ASSERT_TRUE(got->ResponseTemplate);
  ASSERT_TRUE(got->ResponseTemplate->DownlinkOption);
  EXPECT_EQ(got->ResponseTemplate->DownlinkOption->Identifier, "r1:42");
  EXPECT_FALSE(net_->Handler("h1").NextUplink(500ms).has_value());  // one message, not three

  // The handler answers on the template: the network server completes it, r1 gets it.
  api::broker::DownlinkMessage down = *got->ResponseTemplate;
  lw::Message& m = api::protocol::InitLoRaWAN(down.Message.emplace());
  lw::MACPayload& mac = lw::InitDownlink(m);
  mac.FHDR.DevAddr = kAddr;
  mac.FHDR.FCnt = 0;
  mac.FPort = 1;
  net_->Handler("h1").Downlink(down);
  auto back = net_->Router("r1").NextDownlink(30s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->DownlinkOption->Identifier, "r1:42");
  EXPECT_TRUE(back->Payload.has_value());
  EXPECT_FALSE(net_->Router("r2").NextDownlink(300ms).has_value());
}

// A peer of the wrong kind is refused before any record or queue is touched.
TEST_F(NetworkTest, WrongRolesAreRefused) {
  auto& router = net_->Router("r1").component();
  auto conn = router.Pool().DialSecure(net_->broker_target());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  api::broker::BrokerClient client(*conn);
  const auto ctx = router.GetContext("");
  auto sub = client.Subscribe(ctx, api::broker::SubscribeRequest{});
  Error err = sub.ok() ? sub->Recv().error() : sub.error();
  EXPECT_THAT(err.message(), HasSubstr("Caller is not a handler"));
  auto pub = client.Publish(ctx);
  err = pub.ok() ? pub->CloseAndRecv().error() : pub.error();
  EXPECT_THAT(err.message(), HasSubstr("Caller is not a handler"));

  auto& handler = net_->Handler("h1").component();
  auto hconn = handler.Pool().DialSecure(net_->broker_target());
  ASSERT_TRUE(hconn.ok());
  api::broker::BrokerClient hclient(*hconn);
  auto assoc = hclient.Associate(handler.GetContext(""));
  err = assoc.ok() ? assoc->Recv().error() : assoc.error();
  EXPECT_THAT(err.message(), HasSubstr("Caller is not a router"));
  auto act = hclient.Activate(handler.GetContext(""), api::broker::DeviceActivationRequest{},
                              rpc::server::testing::Within(30s));
  ASSERT_FALSE(act.ok());
  EXPECT_THAT(act.error().message(), HasSubstr("Caller is not a router"));
  // Only the stream sets of the rig made records.
  EXPECT_EQ(net_->broker().handlers().records(), 1u);
  EXPECT_EQ(net_->broker().routers().records(), 2u);
}

TEST_F(NetworkTest, AStoppedNetworkServerDropsTheFrame) {
  net_->StopNetworkServer();
  net_->Router("r1").Uplink(Copy(6, "gw-a", {}));
  EXPECT_FALSE(net_->Handler("h1").NextUplink(2s).has_value());
  EXPECT_TRUE(test::Eventually([&] { return net_->broker().roads() == 0; }, 30s));
}

}  // namespace
}  // namespace crv::core::broker
