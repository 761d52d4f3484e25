// The router among real components on loopback: the discovery server with TLS and account-server
// tokens, broker stand-ins announced there, and the real broker, network server and a handler.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "api/router/payload.h"
#include "api/router/router.crv.grpc.h"
#include "config/memory_reader.h"
#include "core/router/router.h"
#include "core/router/test_claims.h"
#include "core/types/dev_addr_prefix.h"
#include "grpc/crvctx/crvctx.h"
#include "lorawan/phy_payload.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/hex.h"
#include "testing/network/network.h"
#include "testing/redis_fixture.h"
#include "testing/rpc/loopback.h"

namespace crv::core::router {
namespace {

namespace broker = api::broker;
namespace lw = api::protocol::lorawan;
using namespace std::chrono_literals;

// Registered while globals are set up, before main runs the tests; googletest owns the environment
// and deletes it, so the pointer is kept only to give the call a place.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

// A broker that counts its Associate streams and their uplinks. Its first stream may be refused;
// its joins are answered with the first option offered, or held until the caller cancels them.
class BrokerStandIn final : public broker::BrokerServer {
 public:
  enum class Join { kAnswer, kHold };
  BrokerStandIn(Join join, bool deny_first_stream) : join_(join), deny_first_(deny_first_stream) {}
  ~BrokerStandIn() override {
    // The held threads touch this object's counters, so they must end before it goes; one whose
    // call is never cancelled can keep the destructor waiting up to about 30 s.
    for (auto& t : held_) t.join();
  }

  void Associate(broker::Broker_AssociateServer stream) override {
    // fetch_add returns the count before the addition, so exactly one stream sees 0 even if
    // several open at once; later ones are accepted.
    if (streams_.fetch_add(1) == 0 && deny_first_) {
      stream.Finish(utils::errors::NewErrPermissionDenied("not yet"));
      return;
    }
    stream.SendHeader();
    test::RecvAll<broker::UplinkMessage>(
        stream, [this](broker::UplinkMessage) { uplinks_.fetch_add(1); }, [](const Error&) {});
  }
  void Subscribe(const broker::SubscribeRequest&, broker::Broker_SubscribeServer s) override {
    s.Finish();
  }
  void Publish(broker::Broker_PublishServer s) override { s.Finish(); }
  // Either finishes the call here or moves the responder into a thread and returns, which leaves
  // the call open until that thread finishes it.
  void Activate(rpc::server::CallContext& ctx, const broker::DeviceActivationRequest& req,
                rpc::server::Responder<broker::DeviceActivationResponse> r) override {
    if (join_ == Join::kAnswer && !req.DownlinkOptions.empty()) {
      // A call cancelled before it reached its broker never shows there: answer once it has.
      if (other_ != nullptr) (void)test::Eventually([&] { return other_->reached_.load() > 0; });
      broker::DeviceActivationResponse res;
      res.Payload = std::vector<std::uint8_t>{0x20, 1, 2, 3};
      res.DownlinkOption = req.DownlinkOptions.front();
      return r.Finish(res);
    }
    // Copied now, because the thread runs on after this method has returned and ctx is only a
    // reference.
    const auto deadline = ctx.grpc().deadline();
    reached_.fetch_add(1);
    std::lock_guard l(mu_);
    held_.emplace_back([this, deadline, r = std::move(r)]() mutable {
      const auto until = std::chrono::system_clock::now() + 30s;
      while (!r.cancelled() && std::chrono::system_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      // Long before the call's own deadline: the caller gave up on it.
      if (r.cancelled() && std::chrono::system_clock::now() < deadline - 2s) {
        // With a deadline 10 s away, a cancel noticed in the first 8 s counts; one in the last 2 s
        // could be the deadline running out.
        cancelled_early_.fetch_add(1);
      }
      // Raised after cancelled_early_, so a test that has seen ended() go up reads a settled
      // cancelled_early().
      ended_.fetch_add(1);
      r.Finish(utils::errors::NewErrUnavailable("held"));
    });
  }

  int streams() const { return streams_.load(); }
  int uplinks() const { return uplinks_.load(); }
  int ended() const { return ended_.load(); }
  int reached() const { return reached_.load(); }
  int cancelled_early() const { return cancelled_early_.load(); }
  // An answering broker waits for this one to hold its join.
  void AnswerAfter(const BrokerStandIn& other) { other_ = &other; }

 private:
  const Join join_;
  const bool deny_first_;
  // Not owned; a plain pointer without a lock, so it is set before the router can send joins, and
  // the other broker must live while this one answers them.
  const BrokerStandIn* other_ = nullptr;
  std::atomic<int> streams_{0}, uplinks_{0}, reached_{0}, ended_{0}, cancelled_early_{0};
  std::mutex mu_;
  std::vector<std::thread> held_;
};

// A stand-in served over TLS and announced to discovery as a broker.
struct AnnouncedBroker {
  AnnouncedBroker(test::network::Network& net, const std::string& id, BrokerStandIn::Join join,
                  bool deny_first = false)
      : standin(join, deny_first),
        server(identity, [this](rpc::server::ServerBuilder& b) {
          broker::RegisterBrokerServer(b, standin);
        }) {
    component = net.NewPeer("broker", id, server.target(), &identity);
    // Seven bits of prefix cover 26000000 to 27FFFFFF, which takes in the 26000001 that DataUplink
    // sends from.
    net.AddMetadata("broker", id,
                    api::discovery::Metadata{api::discovery::Metadata_DevAddrPrefix{
                        types::ParseDevAddrPrefix("26000000/7")->Bytes()}});
  }
  // The order of these members matters: the server is built from identity and calls standin, so
  // both are constructed before it and destroyed after it.
  test::network::Identity identity{"crv-router-standin"};
  BrokerStandIn standin;
  test::network::TLSServer server;
  std::unique_ptr<component::Component> component;
};

// The gateway's counter at reception, in microseconds. It lies far enough below the 32-bit limit
// of 4294967295 that a slot some seconds later does not wrap.
constexpr std::uint32_t kT = 1'000'000'000;

api::gateway::RxMetadata RxAt(std::uint32_t ts) {
  api::gateway::RxMetadata md;
  md.Frequency = 868'100'000;
  md.Timestamp = ts;
  md.RSSI = -100;
  md.SNR = 7;
  return md;
}

void SF7(api::protocol::RxMetadata& md) {
  auto& lora = md.MutableLoRaWAN();
  lora.Modulation = lw::Modulation::LORA;
  lora.DataRate = "SF7BW125";
  lora.CodingRate = "4/5";
}

// An unconfirmed data uplink from 26000001.
api::router::UplinkMessage DataUplink() {
  api::router::UplinkMessage up;
  // The address stands after the first byte with its lowest byte first, so 01 00 00 26 reads as
  // 26000001.
  up.Payload = std::vector<std::uint8_t>{0x40, 0x01, 0x00, 0x00, 0x26, 0x00, 0x01, 0x00,
                                         0x01, 0xaa, 0, 0, 0, 0};
  SF7(up.ProtocolMetadata);
  up.GatewayMetadata = RxAt(kT);
  return up;
}

// Runs a router against a fresh network for each test. The order is Start, then the brokers'
// announcements, then StartRouter, then Gateway, which needs the running router. Tests call the
// router directly or through a loopback server.
class RouterNetworkTest : public test::RedisTest {
 protected:
  void Start(test::network::Options o = {}) {
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    ASSERT_EQ(net_->error(), "");
  }
  // After the brokers are announced: the router's discovery client lists them at Init.
  void StartRouter() {
    component_ = net_->NewPeer("router", "r1", "127.0.0.1:1");
    ASSERT_TRUE(component_);
    Options o;
    o.log = log::Noop();
    router_ = std::make_unique<Router>(config::MemoryReader{}, std::move(o));
    Status s = router_->Init(*component_);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  void TearDown() override {
    // The router stops before the workers of the component it was initialized with, and is
    // destroyed before that component. The checks cover a test that ended before StartRouter.
    if (router_) router_->Shutdown();
    if (component_) component_->Workers().Stop();
    router_.reset();
    component_.reset();
  }

  std::string GatewayToken(const std::string& id) const {
    return net_->AccountToken(account::claims::ToJSON(testing::GatewayClaims("master", id)));
  }
  // A gateway that proved itself, on the EU plan.
  Router::Caller Gateway(const std::string& id) {
    rpc::crvctx::Metadata md;
    md.Append("id", id);
    md.Append("token", GatewayToken(id));
    auto c = router_->GatewayFromMetadata(md);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return {};
    EXPECT_TRUE(c->trusted);
    auto st = std::make_shared<api::gateway::Status>();
    st->FrequencyPlan = "EU_863_870";
    EXPECT_TRUE(router_->HandleGatewayStatus(*c, st).ok());
    return *c;
  }

  std::unique_ptr<test::network::Network> net_;
  std::unique_ptr<component::Component> component_;
  std::unique_ptr<Router> router_;
};

// The fast broker answers only once the slow one holds its join, so both calls are open when the
// winning answer comes and there is one left to cancel.
TEST_F(RouterNetworkTest, JoinTakesTheFirstScheduledAnswerAndCancelsTheOtherCalls) {
  Start();
  AnnouncedBroker fast(*net_, "b-fast", BrokerStandIn::Join::kAnswer);
  AnnouncedBroker slow(*net_, "b-slow", BrokerStandIn::Join::kHold);
  fast.standin.AnswerAfter(slow.standin);
  StartRouter();
  Router::Caller gw = Gateway("gw-1");
  ASSERT_TRUE(gw.gateway);
  std::mutex mu;
  std::vector<gateway::Schedule::Downlink> got;
  // Subscribed before the join, so that the scheduled answer has a receiver. The callback may run
  // on another thread, hence the mutex around got.
  ASSERT_TRUE(router_->SubscribeDownlink(gw.gateway, "sub", [&](const gateway::Schedule::Downlink& d) {
                std::lock_guard l(mu);
                got.push_back(d);
                return true;
              }).ok());

  api::router::DeviceActivationRequest req;
  req.Payload = std::vector<std::uint8_t>(23);  // a join request of zero EUIs
  SF7(req.ProtocolMetadata);
  req.GatewayMetadata = RxAt(kT);
  auto res = router_->HandleActivation(gw, req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // A held call ends on a cancel or after 30 s; cancelled_early() below tells a cancel by the
  // router from that timeout and from the call's deadline.
  ASSERT_TRUE(test::Eventually([&] { return slow.standin.ended() == 1; }, 20s));
  EXPECT_EQ(slow.standin.cancelled_early(), 1);
  // The winner's answer is handed to the subscriber ahead of its slot.
  EXPECT_TRUE(test::Eventually(
      [&] {
        std::lock_guard l(mu);
        return got.size() == 1;
      },
      20s));
  // The callback refers to got and mu on this stack, so it has to be gone before they are.
  router_->UnsubscribeDownlink(gw.gateway, "sub");
}

TEST_F(RouterNetworkTest, UplinksReachTheBrokersOfTheirAddressAndARefusedStreamIsOpenedAgain) {
  Start();
  AnnouncedBroker b(*net_, "b1", BrokerStandIn::Join::kHold, /*deny_first=*/true);
  StartRouter();
  Router::Caller gw = Gateway("gw-1");
  ASSERT_TRUE(gw.gateway);
  // The first stream is refused; the link's renewal opens another, which takes the uplinks.
  ASSERT_TRUE(test::Eventually(
      [&] {
        // Sent anew on each round: HandleUplink must report success even while no stream is open
        // yet, and an uplink sent then need not arrive.
        EXPECT_TRUE(router_->HandleUplink(gw, DataUplink()).ok());
        std::this_thread::sleep_for(20ms);
        return b.standin.uplinks() > 0;
      },
      30s));
  EXPECT_GE(b.standin.streams(), 2);
  auto a = component_->Discovery()->Get("broker", "b1");
  ASSERT_TRUE(a.ok());
  auto first = router_->GetBroker(**a);
  auto again = router_->GetBroker(**a);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(*first, *again);
}

// An uplink whose brokers the discovery cache holds is handled on the caller's thread; a join,
// which waits for the brokers' answers, or a frame not yet read is left untouched for a worker.
TEST_F(RouterNetworkTest, OnlyUplinksThatNeedNoWaitAreHandledAtOnce) {
  Start();
  AnnouncedBroker b(*net_, "b1", BrokerStandIn::Join::kHold);
  StartRouter();
  Router::Caller gw = Gateway("gw-1");
  ASSERT_TRUE(gw.gateway);
  // Decodes the payload into the message, as TryHandleUplink needs; by value, so the caller's
  // message stays as it was.
  const auto read = [](api::router::UplinkMessage up) {
    EXPECT_TRUE(api::router::UnmarshalPayload(up).ok());
    return up;
  };
  ASSERT_TRUE(test::Eventually([&] {
    auto up = read(DataUplink());
    // An empty optional means the uplink was left for a worker; a value is the result of handling
    // it here.
    const std::optional<Status> s = router_->TryHandleUplink(gw, up);
    EXPECT_TRUE(s.has_value() && s->ok());
    std::this_thread::sleep_for(20ms);
    return b.standin.uplinks() > 0;
  }));

  api::router::UplinkMessage join = DataUplink();
  join.Payload = test::FromHex("00080706050403020130051C000BA30400E12D496CB88F");
  join = read(std::move(join));
  EXPECT_FALSE(router_->TryHandleUplink(gw, join).has_value());
  // Still all 23 bytes: a declined message has to stay whole, since a worker handles it
  // afterwards.
  EXPECT_EQ(join.Payload->size(), 23u);
  api::router::UplinkMessage unread = DataUplink();
  // This one skipped read, so its frame is not decoded, and it is declined although the same data
  // uplink was handled at once above.
  EXPECT_FALSE(router_->TryHandleUplink(gw, unread).has_value());
  EXPECT_EQ(unread.Payload->size(), 14u);
  EXPECT_EQ(b.standin.reached(), 0);
}

// A gateway of the router's own service, speaking for itself.
rpc::crvctx::Context As(std::string_view id, std::string_view token) {
  return rpc::crvctx::OutgoingContextWithMergedMetadata(rpc::crvctx::Context(),
                                                        {{"id", id}, {"token", token}});
}

// The whole road: a gateway's uplink through the router, the real broker and network server to
// the handler, and the handler's answer back to the gateway's subscription before its slot.
TEST_F(RouterNetworkTest, AnUplinkReachesTheHandlerAndItsAnswerTheGatewayBeforeItsSlot) {
  namespace codec = ::crv::lorawan;
  const auto addr = test::FromHex<types::DevAddr>("26011B2C");
  const auto key = test::FromHex<types::NwkSKey>("000102030405060708090A0B0C0D0E0F");
  test::network::Options o;
  o.handlers = {{"h1", {"app"}, test::FromHex<codec::AES128Key>("00112233445566778899AABBCCDDEEFF")}};
  o.broker_prefixes = {"26000000/7"};
  o.deduplication = std::chrono::milliseconds(10);
  Start(std::move(o));
  networkserver::device::Device d;
  d.app_eui = test::FromHex<types::AppEUI>("70B3D57ED0000001");
  d.dev_eui = test::FromHex<types::DevEUI>("0102030405060708");
  d.app_id = "app";
  d.dev_id = "dev";
  d.dev_addr = addr;
  d.nwk_s_key = key;
  // The frame below carries counter 6, one past this, so the network server takes it as new and
  // not as a replay.
  d.f_cnt_up = 5;
  net_->PutDevice(d);
  StartRouter();
  test::Loopback server([this](rpc::server::ServerBuilder& b) {
    ASSERT_TRUE(router_->RegisterRPC(b).ok());
  });
  ASSERT_EQ(server.error(), "");
  api::router::RouterClient gateway(server.Connect());
  const auto as = As("gw-1", GatewayToken("gw-1"));

  auto status = gateway.GatewayStatus(as, test::Within(60s));
  ASSERT_TRUE(status.ok());
  api::gateway::Status st;
  st.FrequencyPlan = "EU_863_870";
  ASSERT_TRUE(status->Send(st).ok());
  ASSERT_TRUE(status->CloseAndRecv().ok());
  auto sub = gateway.Subscribe(as, api::router::SubscribeRequest{}, test::Within(60s));
  ASSERT_TRUE(sub.ok());
  // The client calls can return before the router has acted on them. The uplink must wait until
  // the subscription has made the schedule active and the status has brought the plan, or its
  // answer could find no way back.
  ASSERT_TRUE(test::Eventually([&] {
    auto gw = router_->FindGateway("gw-1");
    return gw && gw->schedule().IsActive() && gw->status().Get() &&
           gw->status().Get()->FrequencyPlan == "EU_863_870";
  }, 30s));

  codec::PHYPayload frame;
  frame.MHDR.MType = codec::MType::UnconfirmedDataUp;
  auto mac = std::make_unique<codec::MACPayload>();
  mac->FHDR.DevAddr = codec::DevAddr(addr.bytes);
  mac->FHDR.FCnt = 6;
  mac->FPort = 1;
  mac->FRMPayload.emplace_back(std::make_unique<codec::DataPayload>(std::vector<std::uint8_t>{7}));
  frame.MACPayload = std::move(mac);
  codec::AES128Key k;
  k.bytes = key.bytes;
  // Signed last, over the finished frame, with the device's network session key: a field changed
  // after this would break the check.
  ASSERT_TRUE(frame.SetMIC(k).ok());
  api::router::UplinkMessage up;
  up.Payload = *frame.MarshalBinary();
  SF7(up.ProtocolMetadata);
  up.GatewayMetadata = RxAt(kT);
  auto uplinks = gateway.Uplink(as, test::Within(60s));
  ASSERT_TRUE(uplinks.ok());
  // Taken before the send, so the slot reckoned from it is never later than the real one and the
  // final comparison stays strict.
  const auto sent = std::chrono::system_clock::now();
  ASSERT_TRUE(uplinks->Send(up).ok());

  auto got = net_->Handler("h1").NextUplink(30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DevID, "dev");
  ASSERT_EQ(got->GatewayMetadata.size(), 1u);
  EXPECT_EQ(got->GatewayMetadata[0].GatewayID, "gw-1");
  ASSERT_TRUE(got->ResponseTemplate && got->ResponseTemplate->DownlinkOption);
  const api::broker::DownlinkOption option = *got->ResponseTemplate->DownlinkOption;
  // rfind with position 0 tests for a prefix: the identifier starts with the id StartRouter gave
  // the router.
  EXPECT_EQ(option.Identifier.rfind("r1:", 0), 0u) << option.Identifier;

  // Starts from the template so that the downlink keeps the option the router offered, which leads
  // the answer back to that router and slot.
  api::broker::DownlinkMessage down = *got->ResponseTemplate;
  api::protocol::lorawan::Message& m = api::protocol::InitLoRaWAN(down.Message.emplace());
  api::protocol::lorawan::MACPayload& dmac = api::protocol::lorawan::InitDownlink(m);
  dmac.FHDR.DevAddr = addr;
  dmac.FHDR.FCnt = 0;
  dmac.FPort = 1;
  net_->Handler("h1").Downlink(down);

  // Shared with the callback, because a timeout below leaves the test while the callback may still
  // run later and set the value.
  auto p = std::make_shared<std::promise<Result<api::router::DownlinkMessage>>>();
  sub->Recv([p](Result<api::router::DownlinkMessage> r) { p->set_value(std::move(r)); });
  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  const auto arrived = std::chrono::system_clock::now();
  auto back = f.get();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->Payload.has_value());
  // The slot is the option's counter time after the uplink's.
  const std::uint32_t at = back->GatewayConfiguration.Timestamp;
  EXPECT_EQ(at, option.GatewayConfiguration.Timestamp);
  // An answer timed at 1001000000, for instance, is 1000000 µs past kT, so it has to arrive within
  // 1 s of sent.
  EXPECT_LT(arrived, sent + std::chrono::microseconds(at - kT));
  sub->Cancel();
  EXPECT_TRUE(uplinks->CloseAndRecv().ok());
}

}  // namespace
}  // namespace crv::core::router
