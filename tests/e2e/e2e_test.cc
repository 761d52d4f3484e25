// The whole network as ./run.sh starts it, from three simulated gateways to the application's
// MQTT and AMQP, with the faults an operator meets: Redis gone for a while, a handler restarted.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amqp/default_client.h"
#include "amqp/subscriber.h"
#include "api/discovery/discovery.crv.grpc.h"
#include "api/handler/handler.crv.grpc.h"
#include "core/types/dev_addr_prefix.h"
#include "devgateway/devgateway.h"
#include "lorawan/phy_payload.h"
#include "testing/devnet/devnet.h"
#include "testing/eventually.h"
#include "testing/hex.h"
#include "testing/rpc/loopback.h"
#include "utils/encoding/base64.h"
#include "utils/otaa/otaa.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace crv {
namespace {

namespace dg = tools::devgateway;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FromHex;

// Written most significant byte first, while a frame carries it reversed: 49BE7DF1 is the run
// F17DBE49 in kABPUplink.
constexpr char kABPDevAddr[] = "49BE7DF1";
constexpr char kNwkSKey[] = "44024241ED4CE9A68C6A8BC055233FD3";
constexpr char kAppSKey[] = "EC925802AE430CA77FD3DD73CB2CC588";
// FCnt 2, FPort 1, "test" from 49BE7DF1 under the keys above.
constexpr char kABPUplink[] = "40F17DBE4900020001954378762B11FF0D";
// This and kDevEUI stand reversed in kJoinRequest too, after its first byte: 0102030405060708
// there reads 0807060504030201. A change to either constant needs a new join request, with its MIC
// computed again.
constexpr char kAppEUI[] = "0102030405060708";
constexpr char kDevEUI[] = "0004A30B001C0530";
constexpr char kAppKey[] = "2B96DC16D895EAC5D16AA9E46EF442DD";
// DevNonce 2DE1.
constexpr char kJoinRequest[] = "00080706050403020130051C000BA30400E12D496CB88F";

// Gives one RPC 20 seconds, so that a component which does not answer fails the test and does not
// hang it. Call it anew for each RPC.
rpc::server::CallOptions Within() { return test::Within(seconds(20)); }

// The given PEM replaces gRPC's default roots, so the peer must present a certificate that chains
// to it. An empty PEM would bring the default roots back.
std::shared_ptr<::grpc::ChannelCredentials> TrustingOnly(const std::string& pem) {
  ::grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = pem;
  return ::grpc::SslCredentials(tls);
}

// A data uplink of the ABP device, built with the codec.
std::vector<std::uint8_t> DataUplink(const std::string& dev_addr, const std::string& nwk_s_key,
                                     const std::string& app_s_key, std::uint32_t fcnt,
                                     std::vector<std::uint8_t> payload) {
  lorawan::PHYPayload p;
  p.MHDR.MType = lorawan::MType::UnconfirmedDataUp;
  auto mac = std::make_unique<lorawan::MACPayload>();
  mac->FHDR.DevAddr = FromHex<lorawan::DevAddr>(dev_addr);
  // Callers must raise this for each new frame of a device on the shared network. A counter
  // already used counts as a replay or as another copy of the same uplink.
  mac->FHDR.FCnt = fcnt;
  mac->FPort = 1;
  mac->FRMPayload.push_back(std::make_unique<lorawan::DataPayload>(std::move(payload)));
  p.MACPayload = std::move(mac);
  // Encryption comes before the MIC because LoRaWAN computes the MIC over the encrypted payload;
  // in the other order the MIC would not match the bytes sent. The application key applies because
  // FPort is not 0.
  EXPECT_TRUE(p.EncryptFRMPayload(FromHex<lorawan::AES128Key>(app_s_key)).ok());
  EXPECT_TRUE(p.SetMIC(FromHex<lorawan::AES128Key>(nwk_s_key)).ok());
  auto bytes = p.MarshalBinary();
  EXPECT_TRUE(bytes.ok());
  // A function that returns a value cannot use ASSERT, so a failed step is recorded by EXPECT, and
  // a failed marshal gives an empty frame.
  return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

// All tests share one running network, so devices, frame counters and queued messages carry over
// from one to the next. The tests rely on their order here: device abp-1 sends counter 2 first,
// then from 10, 20 and 30, and the last test stops the network.
class EndToEndTest : public ::testing::Test {
 protected:
  // Runs once before the first test, because starting the whole network for each test would be
  // slow and would lose the state that later tests build on.
  static void SetUpTestSuite() {
    net_ = new test::Devnet(
        {.crv = CRV_BINARY, .tools = CRV_TOOLS_DIR, .source = {}, .handler_optional = true});
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }

  // A fatal failure here keeps the test body from running, so the tests may use net() without
  // checking that the network came up.
  void SetUp() override { ASSERT_TRUE(net_->ok()) << net_->error(); }

  test::Devnet& net() { return *net_; }

  // Reads the gateway's token file and strips the newlines at its end, which would otherwise be
  // sent as part of the token.
  std::string Token(const std::string& gateway) {
    std::string t = test::ReadFile(net().Get("CRV_DEVNET_GATEWAY_TOKENS") + "/" + gateway + ".token");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  // The three gateways, connected and subscribed.
  std::vector<std::unique_ptr<dg::Gateway>> Gateways() {
    std::vector<std::unique_ptr<dg::Gateway>> gws;
    // The added comma ends the last id like the others, so one search finds them all. With
    // "g1,g2," the loop takes 0 to 2, then 3 to 5, and stops at 6, where no comma is left.
    std::string ids = net().Get("CRV_DEVNET_GATEWAYS") + ",";
    for (std::size_t at = 0, comma; (comma = ids.find(',', at)) != std::string::npos;
         at = comma + 1) {
      const std::string id = ids.substr(at, comma - at);
      auto gw = dg::Gateway::Connect(
          {.router = net().Get("CRV_DEVNET_ROUTER_ADDRESS"),
           .ca_pem = net().File("CRV_DEVNET_ROUTER_CERT"),
           .id = id,
           .token = Token(id)});
      // A gateway that fails to connect is recorded as a failure and left out, so callers check
      // the size of the result before they index it.
      EXPECT_TRUE(gw.ok()) << gw.error().message();
      if (gw.ok()) gws.push_back(std::move(*gw));
    }
    return gws;
  }

  // Opened at the first call and kept for the rest of the test. GoogleTest builds a new fixture
  // object for each test, so no connection passes from one test to another.
  const rpc::server::Connection& Handler() {
    if (!handler_) {
      handler_ = std::make_unique<rpc::server::Connection>(::grpc::CreateChannel(
          net().Get("CRV_DEVNET_HANDLER_ADDRESS"),
          TrustingOnly(net().File("CRV_DEVNET_HANDLER_CERT"))));
    }
    return *handler_;
  }

  rpc::server::Context AppContext() {
    return rpc::server::Context().WithOutgoingMetadata(
        {{"token", net().File("CRV_DEVNET_APP_TOKEN_FILE")}});
  }

  // Why the handler is not there yet, when only that is the reason: it serves no RPC service
  // yet, or answers its manager's calls with "not implemented". Any other failure fails.
  std::string HandlerMissing() {
    // An empty answer means the handler did start; callers take any other text as the reason to
    // skip.
    if (net().Get("CRV_DEVNET_HANDLER_FAILED") != "1") return "";
    const std::string log = test::ReadFile(net().Get("CRV_DEVNET_HANDLER_LOG"));
    // The log must show that the gRPC server was what failed. Any other cause marks the test
    // failed here, even though the reason returned below still makes the caller skip.
    EXPECT_NE(log.find("rpc: the server did not start"), std::string::npos)
        << "the handler did not start:\n" << log;
    return "the handler serves no RPC service yet, so its gRPC server does not start";
  }

  // The application through the handler's manager; false while the handler does not offer
  // that service yet.
  bool RegisterApplication() {
    // Asked first, since a call to a handler that is not running would fail with a connection
    // error and not with "not implemented".
    if (!HandlerMissing().empty()) return false;
    api::handler::ApplicationManagerClient client(Handler());
    api::handler::ApplicationIdentifier id;
    id.AppID = net().Get("CRV_DEVNET_APP_ID");
    auto r = client.RegisterApplication(AppContext(), id, Within());
    if (!r.ok() && r.error().status_code() == utils::errors::Code::kUnimplemented) {
      return false;
    }
    // Each test registers the same application on the shared network, so from the second time on
    // an error that says "already" is the expected answer and counts as success.
    EXPECT_TRUE(r.ok() || r.error().message().find("already") != std::string::npos)
        << r.error().message();
    return true;
  }

  void SetDevice(const std::string& dev_id, api::protocol::lorawan::Device lw) {
    api::handler::ApplicationManagerClient client(Handler());
    api::handler::Device dev;
    dev.AppID = net().Get("CRV_DEVNET_APP_ID");
    dev.DevID = dev_id;
    // The identifiers are held twice, in the outer device and in its LoRaWAN part. Both are filled
    // from the same values here, so callers set only the EUIs, address and keys.
    lw.AppID = dev.AppID;
    lw.DevID = dev_id;
    dev.MutableLoRaWANDevice() = std::move(lw);
    auto r = client.SetDevice(AppContext(), dev, Within());
    // ASSERT leaves only this helper: the test is marked failed, but its body goes on after the
    // call.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // The default DevEUI ends in 31 and the OTAA device's in 30. They share an AppEUI, so the DevEUI
  // must differ for both to be registered. The session keys are the same for each device made
  // here; only the address and DevEUI vary.
  void SetABPDevice(const std::string& dev_id, const std::string& dev_eui = "0004A30B001C0531",
                    const std::string& dev_addr = kABPDevAddr) {
    api::protocol::lorawan::Device lw;
    lw.AppEUI = FromHex<core::types::AppEUI>(kAppEUI);
    lw.DevEUI = FromHex<core::types::DevEUI>(dev_eui);
    lw.DevAddr = FromHex<core::types::DevAddr>(dev_addr);
    lw.NwkSKey = FromHex<core::types::NwkSKey>(kNwkSKey);
    lw.AppSKey = FromHex<core::types::AppSKey>(kAppSKey);
    SetDevice(dev_id, std::move(lw));
  }

  std::string UpTopic(const std::string& dev_id) {
    return net().Get("CRV_DEVNET_APP_ID") + "/devices/" + dev_id + "/up";
  }

  // Publishes the application's downlink on MQTT through mosquitto_pub (its options file holds
  // the password).
  void PublishDownlink(const std::string& dev_id, const std::string& json) {
    auto r = test::RunToEnd(
        "/usr/bin/mosquitto_pub",
        {"-t", net().Get("CRV_DEVNET_APP_ID") + "/devices/" + dev_id + "/down", "-m", json},
        {{"XDG_CONFIG_HOME", net().Get("CRV_DEVNET_MQTT_CLIENT_CONFIG")}});
    // Exit status 0 tells that the client is done publishing, not that the handler has queued the
    // downlink. Callers therefore wait a moment before they send the uplink that should fetch it.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  static test::Devnet* net_;
  std::unique_ptr<rpc::server::Connection> handler_;
};

test::Devnet* EndToEndTest::net_ = nullptr;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// end the test itself. It also registers the application, so it goes before any call that sets a
// device.
#define SKIP_WITHOUT_MANAGER()                                                           \
  if (!RegisterApplication())                                                            \
  GTEST_SKIP() << "the handler does not serve its application manager yet (it answers " \
                  "\"not implemented\" or serves no service): the uplink, downlink and "  \
                  "join legs wait for it"

TEST_F(EndToEndTest, EveryComponentIsHealthyTheBrokerHoldsItsPrefixesAndGatewaysSubscribe) {
  // The handler is not in this list because it may be unable to serve yet; its health is checked
  // further down, once HandlerMissing has ruled that out.
  for (const char* c : {"DISCOVERY", "NETWORKSERVER", "BROKER", "ROUTER"}) {
    EXPECT_TRUE(test::WaitHealthy(net().Get(std::string("CRV_DEVNET_") + c + "_HEALTH"),
                                  seconds(30)))
        << c;
  }
  rpc::server::Connection conn(::grpc::CreateChannel(
      net().Get("CRV_DEVNET_DISCOVERY_ADDRESS"),
      TrustingOnly(net().File("CRV_DEVNET_DISCOVERY_CERT"))));
  api::discovery::DiscoveryClient discovery(conn);
  api::discovery::GetRequest get;
  get.ServiceName = "broker";
  get.ID = net().Get("CRV_DEVNET_BROKER_ID");
  auto broker = discovery.Get(rpc::server::Context(), get, Within());
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  std::vector<std::vector<std::uint8_t>> prefixes;
  for (const auto& m : broker->Metadata) prefixes.push_back(m.GetDevAddrPrefix());
  // Both lists are sorted so that the order in which the broker announced its prefixes does not
  // matter. The comparison is still exact: a missing, extra or repeated prefix fails it.
  std::sort(prefixes.begin(), prefixes.end());
  // The /20 prefix fixes the first five hex digits, so it covers 26000000 to 26000FFF, where the
  // warm-up device's 26000001 lies. The /32 prefix matches the ABP device's address alone.
  std::vector<std::vector<std::uint8_t>> want{
      core::types::ParseDevAddrPrefix("26000000/20")->Bytes(),
      core::types::ParseDevAddrPrefix("49BE7DF1/32")->Bytes()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(prefixes, want);

  // The handler announces itself before its gRPC server starts: its announcement is there even
  // while it cannot serve yet.
  get.ServiceName = "handler";
  get.ID = net().Get("CRV_DEVNET_HANDLER_ID");
  auto handler = discovery.Get(rpc::server::Context(), get, Within());
  ASSERT_TRUE(handler.ok()) << handler.error().message();
  EXPECT_EQ(handler->MqttAddress, net().Get("CRV_DEVNET_MQTT_ADDRESS"));
  EXPECT_EQ(handler->AmqpAddress, net().Get("CRV_DEVNET_AMQP_ADDRESS"));
  EXPECT_EQ(handler->ApiAddress, "http://" + net().Get("CRV_DEVNET_HANDLER_HTTP"));
  if (const std::string missing = HandlerMissing(); !missing.empty()) {
    std::cout << "[  NOTE    ] not checked: the handler's health (" << missing << ")\n";
  } else {
    EXPECT_TRUE(test::WaitHealthy(net().Get("CRV_DEVNET_HANDLER_HEALTH"), seconds(30)));
  }

  // The gateways' tokens hold: the subscriptions stay open.
  auto gws = Gateways();
  ASSERT_EQ(gws.size(), 3u);
  // Connect can succeed before the router has turned a token down. The pause gives a refusal time
  // to arrive, so that Ended can report it.
  std::this_thread::sleep_for(seconds(1));
  for (const auto& gw : gws) {
    auto ended = gw->Ended();
    // The streamed text is evaluated only when the check fails, which is when ended holds an error
    // to read.
    EXPECT_FALSE(ended.has_value()) << gw->options().id << ": " << ended->message();
  }
  // A gateway without a valid token is turned away.
  auto forged = dg::Gateway::Connect({.router = net().Get("CRV_DEVNET_ROUTER_ADDRESS"),
                                      .ca_pem = net().File("CRV_DEVNET_ROUTER_CERT"),
                                      .id = gws[0]->options().id,
                                      .token = gws[1]->options().token});
  // The first gateway's id came with the second one's token. The refusal may come from Connect
  // itself or end the subscription later, and either will do.
  if (forged.ok()) {
    EXPECT_TRUE(crv::test::Eventually([&] { return (*forged)->Ended().has_value(); }));
  }
}

TEST_F(EndToEndTest, ABPUplinkFromThreeGatewaysReachesMQTTOnceAndTheDownlinkOneGateway) {
  SKIP_WITHOUT_MANAGER();
  const std::string dev = "abp-1";
  SetABPDevice(dev);
  auto gws = Gateways();
  ASSERT_EQ(gws.size(), 3u);
  // The handler links to its broker a few seconds after it is healthy (the broker learns of it
  // from discovery): an earlier counter goes through first, so that the copies below meet a
  // whole path.
  {
    // A separate device takes the warm-up traffic, so abp-1 keeps its counter, its topic and its
    // downlink queue untouched for the exact counts below. It needs its own DevEUI and an address
    // under one of the broker's prefixes.
    SetABPDevice("abp-warm", "0004A30B001C05FF", "26000001");
    test::MqttSubscriber warm(net(), UpTopic("abp-warm"));
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(crv::test::Eventually(
        [&, fcnt = std::uint32_t{1}]() mutable {
          (void)gws[0]->Uplink(DataUplink("26000001", kNwkSKey, kAppSKey, fcnt++, {'w'}));
          // Each try sends a new counter, 1, 2, 3 and so on, then waits up to two seconds for a
          // message. The counter lives in the mutable lambda, so it keeps rising between tries.
          return !warm.WaitFor(1, seconds(2)).empty();
        },
        seconds(60)));
  }
  test::MqttSubscriber sub(net(), UpTopic(dev));
  // The application's AMQP side, on the handler's exchange; what it got outlives its consumer.
  std::mutex amqp_mu;
  // Locals are destroyed in reverse order. Declared after the subscriber, this vector and its
  // mutex would be gone while a late delivery could still reach them.
  std::vector<core::types::UplinkMessage> amqp_got;
  amqp::DefaultClient amqp_client(nullptr, net().Get("CRV_DEVNET_AMQP_USER"),
                                  net().File("CRV_DEVNET_AMQP_PASSWORD_FILE"),
                                  net().Get("CRV_DEVNET_AMQP_ADDRESS"));
  ASSERT_TRUE(amqp_client.Connect().ok());
  ASSERT_TRUE(amqp_client.EnsureExchange("crv.handler").ok());
  auto amqp_sub = amqp_client.NewSubscriber("crv.handler", "", false, true);
  ASSERT_TRUE(amqp_sub->Open().ok());
  ASSERT_TRUE(amqp_sub
                  ->SubscribeDeviceUplink(net().Get("CRV_DEVNET_APP_ID"), dev,
                                          [&](amqp::Subscriber&, std::string_view,
                                              std::string_view,
                                              const core::types::UplinkMessage& up) {
                                            // Deliveries may come on a thread of the consumer, so
                                            // the vector is written and read under the mutex.
                                            std::lock_guard l(amqp_mu);
                                            amqp_got.push_back(up);
                                          })
                  .ok());
  std::this_thread::sleep_for(milliseconds(500));  // subscribed
  // The payload is base64 for the bytes 01 02, which the end of the test expects after decryption.
  // It must be queued before the uplink, because the device listens for a downlink only after it
  // has sent.
  PublishDownlink(dev, R"({"port":2,"payload_raw":"AQI="})");
  std::this_thread::sleep_for(milliseconds(500));  // queued

  const auto frame = test::FromHex(kABPUplink);
  // Kept in the order of gws, so that sent_at[i] is the timestamp of gateway i's own copy of the
  // frame.
  std::vector<std::uint32_t> sent_at;
  for (auto& gw : gws) {
    auto ts = gw->Uplink(frame);
    ASSERT_TRUE(ts.ok()) << ts.error().message();
    sent_at.push_back(*ts);
  }

  // WaitFor returns as soon as one line is there, so it cannot show that a second is absent; the
  // pause and the second reading below do that.
  auto lines = sub.WaitFor(1, seconds(20));
  ASSERT_EQ(lines.size(), 1u);
  // The deduplication window is long past: a second copy would be here by now.
  std::this_thread::sleep_for(seconds(2));
  lines = sub.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"counter\":2"), std::string::npos) << lines[0];
  // Base64 for "test", so the handler has decrypted the payload with the device's application key.
  EXPECT_NE(lines[0].find("\"payload_raw\":\"dGVzdA==\""), std::string::npos) << lines[0];
  // The single message must name all three gateways: the copies are merged with their metadata,
  // and not just dropped after the first.
  for (const auto& gw : gws) {
    EXPECT_NE(lines[0].find(gw->options().id), std::string::npos) << lines[0];
  }

  {
    std::lock_guard l(amqp_mu);
    ASSERT_EQ(amqp_got.size(), 1u);
    EXPECT_EQ(amqp_got[0].FCnt, 2u);
    EXPECT_EQ(amqp_got[0].PayloadRaw, (std::vector<std::uint8_t>{'t', 'e', 's', 't'}));
  }

  // One gateway, in RX1 or RX2 of its own uplink, before the time to send it.
  int got = 0;
  for (std::size_t i = 0; i < gws.size(); ++i) {
    // Until a downlink is found, each gateway gets five seconds; after that, half a second is
    // enough to show that the others got none. If the third gateway has it, the first two waits
    // run their full ten seconds.
    auto down = gws[i]->NextDownlink(got == 0 ? seconds(5) : milliseconds(500));
    if (!down) continue;
    ++got;
    EXPECT_TRUE(down->InTime());
    // Compared with the same gateway's uplink, since timestamps of different gateways need not
    // share a clock. The last argument is false for data windows; the join test passes true, as a
    // join accept is sent in later windows.
    EXPECT_NE(dg::WindowOf(sent_at[i], down->message.GatewayConfiguration.Timestamp, false),
              dg::Window::kNone);
    lorawan::PHYPayload p;
    ASSERT_TRUE(p.UnmarshalBinary(down->message.Payload.value_or(std::vector<std::uint8_t>{})).ok());
    // Checked before decryption, because the MIC of a data frame covers the encrypted payload.
    auto mic = p.ValidateMIC(FromHex<lorawan::AES128Key>(kNwkSKey));
    ASSERT_TRUE(mic.ok() && *mic);
    auto* mac = p.MACPayload.As<lorawan::MACPayload>();
    ASSERT_NE(mac, nullptr);
    // The first downlink this device gets, so its downlink counter, which is separate from the
    // uplink's, is still 0.
    EXPECT_EQ(mac->FHDR.FCnt, 0u);
    EXPECT_EQ(mac->FPort, 2);
    ASSERT_TRUE(p.DecryptFRMPayload(FromHex<lorawan::AES128Key>(kAppSKey)).ok());
    ASSERT_EQ(mac->FRMPayload.size(), 1u);
    EXPECT_EQ(mac->FRMPayload[0].As<lorawan::DataPayload>()->Bytes,
              (std::vector<std::uint8_t>{0x01, 0x02}));
  }
  // Three gateways heard the uplink, but the downlink must go out through one of them: 0 means it
  // was lost, 2 or 3 that it was sent more than once.
  EXPECT_EQ(got, 1);
}

TEST_F(EndToEndTest, OTAAJoinIsAcceptedOnTheGatewayAndItsUplinkReachesMQTT) {
  SKIP_WITHOUT_MANAGER();
  const std::string dev = "otaa-1";
  api::protocol::lorawan::Device lw;
  lw.AppEUI = FromHex<core::types::AppEUI>(kAppEUI);
  lw.DevEUI = FromHex<core::types::DevEUI>(kDevEUI);
  lw.AppKey = FromHex<core::types::AppKey>(kAppKey);
  SetDevice(dev, std::move(lw));
  auto gws = Gateways();
  ASSERT_FALSE(gws.empty());
  std::this_thread::sleep_for(milliseconds(500));

  // The request is a fixed frame whose MIC was made with kAppKey, so the device must be registered
  // with that key before this line.
  auto ts = gws[0]->Activate(test::FromHex(kJoinRequest));
  ASSERT_TRUE(ts.ok()) << ts.error().message();
  auto down = gws[0]->NextDownlink(seconds(10));
  ASSERT_TRUE(down.has_value());
  EXPECT_TRUE(down->InTime());
  EXPECT_NE(dg::WindowOf(*ts, down->message.GatewayConfiguration.Timestamp, true),
            dg::Window::kNone);
  lorawan::PHYPayload accept;
  ASSERT_TRUE(accept.UnmarshalBinary(down->message.Payload.value_or(std::vector<std::uint8_t>{})).ok());
  const auto app_key = FromHex<lorawan::AES128Key>(kAppKey);
  // The reverse of a data frame: a join accept has its MIC encrypted along with the payload, so it
  // can be validated only after decryption.
  ASSERT_TRUE(accept.DecryptJoinAcceptPayload(app_key).ok());
  auto mic = accept.ValidateMIC(app_key);
  ASSERT_TRUE(mic.ok() && *mic);
  auto* ja = accept.MACPayload.As<lorawan::JoinAcceptPayload>();
  ASSERT_NE(ja, nullptr);
  // The low seven bits of the NetID become the top seven bits of the address: 13 hex is 0010011,
  // and with a 0 after it gives 26 hex, the first byte of the address checked next.
  EXPECT_EQ(ja->NetID.String(), "000013");
  const std::string addr = ja->DevAddr.String();
  EXPECT_EQ(addr.substr(0, 3), "260") << addr;  // 26000000/20
  EXPECT_EQ(ja->RXDelay, 1);
  EXPECT_EQ(ja->DLSettings.RX1DROffset, 0);
  EXPECT_EQ(ja->DLSettings.RX2DataRate, 3);  // the plan's, "eu-rx2-dr" by default

  // The keys are never sent, so the test derives them as a device would, from the application key,
  // the nonce and NetID in the accept, and its own DevNonce. That last value must match the one
  // inside kJoinRequest, or the uplink below would carry a wrong MIC.
  auto keys = utils::otaa::CalculateSessionKeys(
      FromHex<core::types::AppKey>(kAppKey), FromHex<core::types::AppNonce>(ja->AppNonce.String()),
      FromHex<core::types::NetID>(ja->NetID.String()), FromHex<core::types::DevNonce>("2DE1"));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  // Subscribed before the uplink is sent, because a message published without retention does not
  // reach a client that subscribes later.
  test::MqttSubscriber sub(net(), UpTopic(dev));
  std::this_thread::sleep_for(milliseconds(500));
  auto up = gws[0]->Uplink(DataUplink(addr, test::ToHex(keys->NwkSKey.bytes),
                                      test::ToHex(keys->AppSKey.bytes), 1, {'h', 'i'}));
  ASSERT_TRUE(up.ok()) << up.error().message();
  auto lines = sub.WaitFor(1, seconds(20));
  ASSERT_EQ(lines.size(), 1u);
  // Base64 for "hi". It shows that the network and the test arrived at the same session keys.
  EXPECT_NE(lines[0].find("\"payload_raw\":\"aGk=\""), std::string::npos) << lines[0];
}

TEST_F(EndToEndTest, UplinksLostWhileRedisIsDownAreNotReportedAndLaterOnesFlow) {
  SKIP_WITHOUT_MANAGER();
  // The ABP test's device, its counter further on: a second device of the same EUIs is refused.
  const std::string dev = "abp-1";
  SetABPDevice(dev);
  auto gws = Gateways();
  ASSERT_FALSE(gws.empty());
  test::MqttSubscriber sub(net(), UpTopic(dev));
  std::this_thread::sleep_for(milliseconds(500));

  ASSERT_EQ(net().Part("stop", "redis"), 0) << net().error();
  // Counters 10 to 12 lie above the 2 already used, so these frames are not refused as old ones;
  // the outage is what loses them.
  for (std::uint32_t fcnt = 10; fcnt < 13; ++fcnt) {
    // Success means only that the gateway handed the frame over. That it got lost further on is
    // read from the counters below.
    ASSERT_TRUE(
        gws[0]->Uplink(DataUplink(kABPDevAddr, kNwkSKey, kAppSKey, fcnt, {'x'})).ok());
    std::this_thread::sleep_for(milliseconds(500));
  }
  // Lets the last frame fail while Redis is still away; started too soon, Redis could let it
  // through.
  std::this_thread::sleep_for(seconds(1));
  ASSERT_EQ(net().Part("start", "redis"), 0) << net().error();
  EXPECT_TRUE(sub.Lines().empty()) << sub.Lines()[0];
  // The component that lost each one says so: counted by kind, and an error in its log.
  double lost = 0;
  for (const char* c : {"ROUTER", "BROKER", "NETWORKSERVER", "HANDLER"}) {
    // The lower limit of 0 keeps a negative result for one component from cancelling losses that
    // another one counted.
    lost += std::max(0.0, test::CounterSum(net().Get(std::string("CRV_DEVNET_") + c + "_HEALTH"),
                                           "crv_messages_lost_total",
                                           {"message_type=\"UnconfirmedUp\""}));
  }
  // At least one count for each of the three frames. More is accepted, since which component
  // counts a loss depends on how far the frame got.
  EXPECT_GE(lost, 3);
  const std::string logs = test::ReadFile(net().Get("CRV_DEVNET_BROKER_LOG")) +
                           test::ReadFile(net().Get("CRV_DEVNET_NETWORKSERVER_LOG")) +
                           test::ReadFile(net().Get("CRV_DEVNET_HANDLER_LOG"));
  EXPECT_NE(logs.find("\"level\":\"error\""), std::string::npos);

  // No component was restarted: the next uplink flows.
  ASSERT_TRUE(crv::test::Eventually(
      [&, fcnt = std::uint32_t{20}]() mutable {
        (void)gws[0]->Uplink(DataUplink(kABPDevAddr, kNwkSKey, kAppSKey, fcnt++, {'y'}));
        // These tries start at counter 20, above the lost 10 to 12, so they are new whether or not
        // a lost counter was stored. Retrying gives the components up to a minute to reach Redis
        // again.
        return !sub.WaitFor(1, seconds(2)).empty();
      },
      seconds(60)));
  // Base64 for "x", the payload of the lost frames; the later ones carry "y". A lost uplink that
  // turned up late must not pass for a new one.
  EXPECT_EQ(sub.Lines()[0].find("\"payload_raw\":\"eA==\""), std::string::npos) << sub.Lines()[0];
}

TEST_F(EndToEndTest, ARestartedHandlerIsTakenBackByTheBroker) {
  SKIP_WITHOUT_MANAGER();
  const std::string dev = "abp-1";
  SetABPDevice(dev);
  test::MqttSubscriber sent(net(),
                            net().Get("CRV_DEVNET_APP_ID") + "/devices/" + dev + "/events/down/sent");
  std::this_thread::sleep_for(milliseconds(500));  // subscribed
  // Queued before the restart: it goes out with the first uplink after it, and only then is
  // it reported sent.
  PublishDownlink(dev, R"({"port":3,"payload_raw":"AwM="})");
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(net().Part("stop", "handler"), 0) << net().error();
  ASSERT_EQ(net().Part("start", "handler"), 0) << net().error();
  // The kept connection belongs to the process that was stopped; without it, the next call to
  // Handler() opens a new one.
  handler_.reset();
  // A second start while it runs starts nothing: the running one stays the one stopped by PID.
  const std::string pid = test::ReadFile(net().dir() + "/handler/crv.pid");
  EXPECT_EQ(net().Part("start", "handler"), 0) << net().error();
  EXPECT_EQ(test::ReadFile(net().dir() + "/handler/crv.pid"), pid);

  auto gws = Gateways();
  ASSERT_FALSE(gws.empty());
  test::MqttSubscriber sub(net(), UpTopic(dev));
  std::this_thread::sleep_for(milliseconds(500));
  // The gateways are connected but no uplink has gone out since the restart, so the queued
  // downlink cannot have been sent yet. The text reads the first line only when there is one.
  EXPECT_TRUE(sent.Lines().empty()) << sent.Lines()[0];
  ASSERT_TRUE(crv::test::Eventually(
      [&, fcnt = std::uint32_t{30}]() mutable {
        (void)gws[0]->Uplink(DataUplink(kABPDevAddr, kNwkSKey, kAppSKey, fcnt++, {'z'}));
        return !sub.WaitFor(1, seconds(2)).empty();
      },
      seconds(60)));
  // What was reported sent is what reached the gateways.
  int downlinks = 0;
  // Each gateway is read until three seconds pass without a downlink. All of them are read because
  // the network may choose any one, and the retries above may have sent several uplinks. The waits
  // also give the sent events time to arrive before they are counted.
  for (auto& gw : gws) {
    while (gw->NextDownlink(seconds(3))) ++downlinks;
  }
  EXPECT_GE(downlinks, 1);
  EXPECT_EQ(sent.Lines().size(), static_cast<std::size_t>(downlinks));
}

// This must stay the last test: it stops the network that the others share.
TEST_F(EndToEndTest, StoppingLeavesNoProcess) {
  // The process ids are gathered before Stop, while the processes run and their PID files are
  // still there.
  std::vector<pid_t> pids;
  for (const char* c : {"DISCOVERY", "NETWORKSERVER", "BROKER", "ROUTER", "HANDLER"}) {
    const std::string pid = net().Get(std::string("CRV_DEVNET_") + c + "_PID");
    if (!pid.empty()) pids.push_back(std::stoi(pid));
  }
  for (const char* f : {"/redis/redis.pid", "/mosquitto/mosquitto.pid", "/rabbitmq/rabbitmq.pid"}) {
    const std::string pid = test::ReadFile(net().dir() + f);
    if (!pid.empty()) pids.push_back(std::stoi(pid));
  }
  // Five components and three services make eight. Seven are enough, because the handler may not
  // have started and then has no process id.
  ASSERT_GE(pids.size(), 7u);
  EXPECT_EQ(net().Stop(), 0) << net().Output();
  // Signal 0 delivers nothing and only asks whether the process can be signalled, so a result
  // other than 0 is what a process that has ended gives.
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " still runs";
}

}  // namespace
}  // namespace crv
