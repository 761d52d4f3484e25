// The broker among real components on loopback: discovery, the network server, routers and
// handlers as their stream sets.

#include "testing/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <grpc/grpc.h>

#include "api/broker/broker.crv.grpc.h"
#include "api/pool/options.h"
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
const types::DevAddr kOtherAddr = test::FromHex<types::DevAddr>("26011B2D");
const codec::AES128Key kAppKey =
    test::FromHex<codec::AES128Key>("00112233445566778899AABBCCDDEEFF");

class NetworkTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    test::network::Options o;
    o.routers = {"r1", "r2"};
    o.handlers = {{"h1", {"app"}, kAppKey}};
    StartNetwork(std::move(o));
  }
  // Replaces the network; the device's session is stored.
  void StartNetwork(test::network::Options o) {
    net_.reset();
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
    // A second application's device, on the address kOtherAddr.
    d.app_eui = test::FromHex<types::AppEUI>("70B3D57ED0000002");
    d.app_id = "app2";
    d.dev_id = "dev2";
    d.dev_addr = kOtherAddr;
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
      std::vector<std::pair<std::string, std::uint32_t>> options, types::DevAddr addr = kAddr) {
    codec::PHYPayload p;
    p.MHDR.MType = codec::MType::UnconfirmedDataUp;
    auto mac = std::make_unique<codec::MACPayload>();
    mac->FHDR.DevAddr = codec::DevAddr(addr.bytes);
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

  // A join request as a router sends it, with its downlink options.
  static api::broker::DeviceActivationRequest Join(
      std::vector<std::pair<std::string, std::uint32_t>> options) {
    codec::PHYPayload p;
    p.MHDR.MType = codec::MType::JoinRequest;
    auto jr = std::make_unique<codec::JoinRequestPayload>();
    jr->AppEUI = test::FromHex<codec::EUI64>("70B3D57ED0000001");
    jr->DevEUI = test::FromHex<codec::EUI64>("0102030405060708");
    jr->DevNonce.bytes = {1, 2};
    p.MACPayload = std::move(jr);
    EXPECT_TRUE(p.SetMIC(kAppKey).ok());
    api::broker::UplinkMessage like = Copy(0, "gw", std::move(options));
    api::broker::DeviceActivationRequest r;
    r.Payload = *p.MarshalBinary();
    r.AppEUI = test::FromHex<types::AppEUI>("70B3D57ED0000001");
    r.DevEUI = test::FromHex<types::DevEUI>("0102030405060708");
    r.ProtocolMetadata = like.ProtocolMetadata;
    r.GatewayMetadata = like.GatewayMetadata;
    r.DownlinkOptions = like.DownlinkOptions;
    lw::ActivationMetadata md;
    md.AppEUI = r.AppEUI;
    md.DevEUI = r.DevEUI;
    md.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
    r.ActivationMetadata.emplace().Protocol =
        api::protocol::ActivationMetadata_LoRaWAN{api::runtime::Ptr<lw::ActivationMetadata>(md)};
    return r;
  }
  // The Activate call of a router of the network, as its component makes it.
  Result<api::broker::DeviceActivationResponse> Activate(
      const std::string& router, const api::broker::DeviceActivationRequest& req,
      std::chrono::milliseconds deadline = 30s) {
    auto& c = net_->Router(router).component();
    auto conn = c.Pool().DialSecure(net_->broker_target());
    if (!conn.ok()) return conn.error();
    api::broker::BrokerClient client(*conn);
    return client.Activate(c.GetContext(""), req, rpc::server::testing::Within(deadline));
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

// Both routers hear the join; whichever call is first gets the answer, on a slot of its own.
TEST_F(NetworkTest, AJoinHeardByTwoRoutersGetsTheCallersOption) {
  test::network::Options o;
  o.routers = {"r1", "r2"};
  o.handlers = {{"h1", {"app"}, kAppKey}};
  o.deduplication = 3s;  // both calls within one window, however slow their handshakes
  StartNetwork(std::move(o));
  auto r1 = std::async(std::launch::async, [&] { return Activate("r1", Join({{"r1:1", 30}})); });
  auto r2 = std::async(std::launch::async, [&] { return Activate("r2", Join({{"r2:1", 10}})); });
  const std::pair<std::string, Result<api::broker::DeviceActivationResponse>> outcomes[] = {
      {"r1", r1.get()}, {"r2", r2.get()}};
  int answered = 0;
  for (const auto& [router, res] : outcomes) {
    if (!res.ok()) {
      EXPECT_THAT(res.error().message(), HasSubstr("duplicate activation")) << router;
      continue;
    }
    ++answered;
    ASSERT_TRUE(res->DownlinkOption) << router;
    EXPECT_EQ(res->DownlinkOption->Identifier, router + ":1");
  }
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(net_->Handler("h1").activations(), 1);
}

// The router gives up while the handler holds the challenge: the call ends at its deadline and
// the late answer starts no join.
TEST_F(NetworkTest, AStalledChallengeEndsAtTheRoutersDeadline) {
  test::network::Options o;
  o.routers = {"r1"};
  o.handlers = {{"h1", {"app"}, kAppKey, 3s}};
  StartNetwork(std::move(o));
  auto res = Activate("r1", Join({{"r1:1", 1}}), 1s);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("DeadlineExceeded"));
  EXPECT_TRUE(test::Eventually([&] { return net_->broker().roads() == 0; }, 30s));
  // The challenge carries the call's deadline: whichever ends first, the call or the challenge,
  // names the cause.
  const std::string cause = logs_.With("Could not handle activation").at(0).Field("error");
  EXPECT_TRUE(cause == "context canceled" || cause.find("DeadlineExceeded") != std::string::npos)
      << cause;
  EXPECT_EQ(net_->Handler("h1").challenges(), 1);
  EXPECT_FALSE(test::Eventually([&] { return net_->Handler("h1").activations() > 0; }, 5s));
}

// A full worker pool fails each road with unavailable, logged; none stays under way.
TEST_F(NetworkTest, AFullWorkerPoolFailsRoadsAsUnavailable) {
  auto& workers = net_->broker_component().Workers();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::size_t blocked = 0;
  while (workers.TrySubmit([released] { released.wait(); }).ok()) ++blocked;
  ASSERT_GT(blocked, 0u);
  for (std::uint32_t f = 6; f < 9; ++f) net_->Router("r1").Uplink(Copy(f, "gw-a", {}));
  const auto unavailable = [&] {
    std::size_t n = 0;
    for (const auto& e : logs_.With("Could not handle uplink")) {
      if (e.console.find("navailable") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(test::Eventually([&] { return unavailable() == 3; }, 30s)) << unavailable();
  EXPECT_TRUE(test::Eventually([&] { return net_->broker().roads() == 0; }, 30s));
  EXPECT_FALSE(net_->Handler("h1").NextUplink(300ms).has_value());
  release.set_value();
  // Once the pool has room the roads go through again.
  net_->Router("r1").Uplink(Copy(9, "gw-a", {}));
  auto got = net_->Handler("h1").NextUplink(30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->GatewayMetadata.size(), 1u);
}

std::uint32_t FCntOf(const api::broker::DeduplicatedUplinkMessage& m) {
  const auto* md = std::get_if<api::protocol::RxMetadata_LoRaWAN>(&m.ProtocolMetadata.Protocol);
  return md != nullptr && md->LoRaWAN ? md->LoRaWAN->FCnt : 0;
}

// A handler stream that stops reading holds up its own uplinks only: once the transport's buffers
// are full the excess fails "busy" at its bound, the roads stay few, another handler's uplinks go
// through meanwhile, and the stalled handler's flow again once it reads.
TEST_F(NetworkTest, AHandlerStreamThatStopsReadingIsBusyAndHoldsUpNoOneElse) {
  test::network::Options o;
  o.routers = {"r1"};
  o.handlers = {{"h1", {"app"}, kAppKey}, {"h2", {"app2"}, kAppKey}};
  o.deduplication = 10ms;
  o.broker.max_waiting_puts = 4;
  o.broker.put_timeout = 1s;
  o.broker.router_uplink_rate = 100'000;
  StartNetwork(std::move(o));
  auto& broker = net_->broker();
  net_->Handler("h1").Close();
  ASSERT_TRUE(test::Eventually([&] { return broker.handlers().streams() == 1; }, 30s));

  // h1's own Subscribe, which reads only when told.
  auto& h1 = net_->Handler("h1").component();
  // A connection of its own with a fixed window, which a few hundred uplinks fill.
  h1.Pool().Close({net_->broker_target()});
  h1.Pool().AddDialOption([](api::pool::ClientSettings& s) {
    s.args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    s.args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  });
  auto conn = h1.Pool().DialSecure(net_->broker_target());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  api::broker::BrokerClient client(*conn);
  auto sub = client.Subscribe(h1.GetContext(""), api::broker::SubscribeRequest{});
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_TRUE(test::Eventually([&] { return broker.handlers().streams() == 2; }, 30s));

  const auto busy = [&] {
    std::size_t n = 0;
    for (const auto& e : logs_.With("Could not handle uplink")) {
      if (e.console.find("Handler h1 busy") != std::string::npos) ++n;
    }
    return n;
  };
  // Until the transport is full and hand-overs fail, then as many again: the router's stream
  // set drops what comes faster than it sends, so the frames are paced.
  std::uint32_t f = 6;
  std::size_t most_roads = 0;
  const auto send = [&] {
    net_->Router("r1").Uplink(Copy(f++, "gw-a", {}));
    std::this_thread::sleep_for(1ms);
    most_roads = std::max(most_roads, broker.roads());
  };
  while (busy() == 0 && f < 3'000) send();
  ASSERT_GT(busy(), 0u);
  for (std::uint32_t more = f - 6; more > 0; --more) send();
  const std::uint32_t sent = f - 6;
  // Meanwhile h2's uplinks go through the same router, broker and network server. The router's
  // stream set may still be full of h1's and drop one: h2's come until one is through.
  std::optional<api::broker::DeduplicatedUplinkMessage> other;
  for (std::uint32_t g = 6; !other && g < 16; ++g) {
    net_->Router("r1").Uplink(Copy(g, "gw-a", {}, kOtherAddr));
    other = net_->Handler("h2").NextUplink(5s);
  }
  ASSERT_TRUE(other.has_value()) << "busy: " << busy() << ", roads: " << broker.roads();
  EXPECT_EQ(other->DevID, "dev2");
  ASSERT_TRUE(test::Eventually(
      [&] {
        most_roads = std::max(most_roads, broker.roads());
        return broker.roads() == 0;
      },
      60s))
      << broker.roads();
  // What waits is bounded by the bound on waiting puts, not by the frames sent.
  EXPECT_LT(most_roads, 100u) << sent;

  // h1 reads again: what the transport held comes, then new frames.
  std::mutex mu;
  std::vector<std::uint32_t> got;
  std::function<void()> read = [&] {
    sub->Recv([&](Result<api::broker::DeduplicatedUplinkMessage> r) {
      if (!r.ok()) return;
      {
        std::lock_guard l(mu);
        got.push_back(FCntOf(*r));
      }
      read();
    });
  };
  read();
  const auto seen = [&](std::uint32_t fcnt) {
    std::lock_guard l(mu);
    return std::find(got.begin(), got.end(), fcnt) != got.end();
  };
  bool resumed = false;
  for (const std::uint32_t end = f + 10; !resumed && f < end; ++f) {
    net_->Router("r1").Uplink(Copy(f, "gw-a", {}));
    resumed = test::Eventually([&] { return seen(f); }, 5s);
  }
  EXPECT_TRUE(resumed);
  sub->Cancel();
}

// At start the broker compares the network server's public prefixes with its announcement.
TEST_F(NetworkTest, ThePrefixCheckLogsEachPublicPrefix) {
  auto rows = logs_.With("Prefix not announced in Discovery");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Field("Prefix"), "26000000/7");
  EXPECT_EQ(logs_.Count("Prefix found in Discovery"), 0u);

  test::network::Options o;
  o.routers = {"r1"};
  o.broker_prefixes = {"26000000/7"};
  StartNetwork(std::move(o));
  EXPECT_EQ(logs_.Count("Prefix not announced in Discovery"), 1u);
  rows = logs_.With("Prefix found in Discovery");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Field("NSPrefix"), "26000000/7");
  EXPECT_EQ(rows[0].Field("DPrefix"), "26000000/7");
}

// The broker trusts only the certificate it was given for the network server.
TEST_F(NetworkTest, AnotherCertificateThanTheNetworkServersIsRefused) {
  test::network::Identity stranger("crv-net-stranger");
  test::network::Options o;
  o.routers = {"r1"};
  o.handlers = {{"h1", {"app"}, kAppKey}};
  o.networkserver_cert = stranger.cert;
  EXPECT_EQ(logs_.Count("Could not check prefix announcements"), 0u);
  StartNetwork(std::move(o));
  EXPECT_EQ(logs_.Count("Could not check prefix announcements"), 1u);
  EXPECT_EQ(logs_.Count("Prefix not announced in Discovery"), 1u);  // the first network's
  net_->Router("r1").Uplink(Copy(6, "gw-a", {}));
  EXPECT_FALSE(net_->Handler("h1").NextUplink(2s).has_value());
  EXPECT_TRUE(test::Eventually([&] { return logs_.Count("Could not handle uplink") == 1; }, 30s));
}

}  // namespace
}  // namespace crv::core::broker
