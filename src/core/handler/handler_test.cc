// The handler among real components on loopback: its start-up against discovery and the broker.

#include "core/handler/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "config/memory_reader.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "core/handler/uplink_test_util.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/network/network.h"
#include "testing/redis_fixture.h"

namespace crv::core::handler {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

class HandlerTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    test::network::Options o;
    o.routers = {"r1"};
    o.log = logs_.logger();
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    ASSERT_EQ(net_->error(), "");
    storage::redis::Options ro;
    ro.address = address();
    redis_ = std::make_shared<storage::redis::Client>(ro);
  }
  void TearDown() override {
    handler_.reset();
    component_.reset();
    net_.reset();
  }

  // A handler on the test's own keys, its component announced to the rig's discovery.
  Handler& Make(const config::MemoryReader& settings) {
    component_ = net_->NewPeer("handler", "handler-1", "127.0.0.1:1904");
    EXPECT_NE(component_, nullptr);
    handler_ = std::make_unique<Handler>(device::NewRedisDeviceStore(redis_, Prefix("handler")),
                                         application::NewRedisApplicationStore(redis_, Prefix("handler")),
                                         settings);
    return *handler_;
  }

  std::unique_ptr<test::network::Network> net_;
  std::shared_ptr<storage::redis::Client> redis_;
  std::unique_ptr<component::Component> component_;
  std::unique_ptr<Handler> handler_;
  test::LogCapture logs_;
};

TEST_F(HandlerTest, InitLinksToItsBrokerAndReportsHealthy) {
  Handler& h = Make({{std::string(kBrokerIDKey), "broker-1"}});
  component_->SetStatus(component::kUnhealthy);
  ASSERT_TRUE(h.Init(*component_).ok());
  EXPECT_EQ(component_->GetStatus(), component::kHealthy);
  EXPECT_THAT(h.Init(*component_).error().message(), HasSubstr("Handler already started"));
  h.Shutdown();
  h.Shutdown();
}

TEST_F(HandlerTest, InitWithABrokerDiscoveryDoesNotKnowFails) {
  struct Case {
    std::string setting, want;
  };
  for (const Case& c : {Case{"broker-9", "Failed to discover broker/broker-9"},
                        Case{"", "Failed to discover broker/dev"}}) {
    config::MemoryReader settings;
    if (!c.setting.empty()) settings.Set(std::string(kBrokerIDKey), c.setting);
    Handler& h = Make(settings);
    component_->SetStatus(component::kUnhealthy);
    Status s = h.Init(*component_);
    ASSERT_FALSE(s.ok()) << c.setting;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want));
    EXPECT_EQ(component_->GetStatus(), component::kUnhealthy);
    handler_.reset();
  }
}

TEST_F(HandlerTest, MQTTAddressesBecomeURLsInTheirOrder) {
  Handler& h = Make({});
  EXPECT_TRUE(h.MQTTURLs().empty());
  h.WithMQTT("u", "p", {"b:1883", "a:1884"}).WithMQTTFields(true);
  EXPECT_EQ(h.MQTTURLs(), (std::vector<std::string>{"tcp://b:1883", "tcp://a:1884"}));
}

// A handler the broker does not know has its streams refused: a downlink then finds no broker
// queue, and is neither counted nor announced as sent.
TEST_F(HandlerTest, ADownlinkNoBrokerTakesIsNotSent) {
  component::Component& broker = net_->broker_component();
  broker.Identity().NetAddress = net_->broker_target();
  ASSERT_TRUE(broker.Announce().ok());
  component_ = net_->NewPeer("handler", "handler-1", "127.0.0.1:1904");
  ASSERT_NE(component_, nullptr);
  auto devices = device::NewRedisDeviceStore(redis_, Prefix("handler"));
  testutil::Recorder recorder;
  handler_ = std::make_unique<Handler>(devices,
                                       application::NewRedisApplicationStore(redis_, Prefix("handler")),
                                       config::MemoryReader{{std::string(kBrokerIDKey), "broker-1"}});
  handler_->AddSink(recorder.sink());
  ASSERT_TRUE(handler_->Init(*component_).ok());
  device::Device dev = testutil::Device(10, testutil::Down(false));
  ASSERT_TRUE(devices->Set(dev).ok());

  // Until the refusal comes back the broker's queue takes what is sent.
  Status last;
  ASSERT_TRUE(test::Eventually(
      [&] {
        recorder.Clear();
        auto msg = testutil::Uplink({.fcnt = 10});  // a retry: the current downlink goes again
        testutil::AddTemplate(msg, testutil::Template{});
        std::promise<Status> done;
        auto got = done.get_future();
        handler_->HandleUplink(std::move(msg), [&](Status s) { done.set_value(s); });
        last = got.get();
        return !last.ok();
      },
      30s));
  EXPECT_THAT(last.error().message(), HasSubstr("DownlinkMessage buffer full"));
  EXPECT_TRUE(recorder.Events("down/sent").empty());
  ASSERT_TRUE(test::Eventually([&] { return recorder.Events("down/errors").size() == 1; }));
  EXPECT_THAT(std::get<types::DownlinkEventData>(recorder.Events("down/errors")[0].Data)
                  .ErrorEventData.Error,
              HasSubstr("DownlinkMessage buffer full"));
  auto stored = devices->Get("app", "dev");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->current_downlink, testutil::Down(false));  // kept for the next template

  // The refused set is dead: the link makes new ones, each after a longer wait.
  ASSERT_TRUE(test::Eventually(
      [&] { return logs_.Count("Broker streams ended; opening them again") >= 2; }, 30s));
}

// The real handler behind the rig's broker, a router in front: what a gateway heard reaches
// the application, and what the application queued reaches the gateway.
class LoopbackTest : public testutil::ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    if (HasFatalFailure()) return;
    networkserver::device::Device d;
    d.app_eui = testutil::Device(0, std::nullopt).app_eui;
    d.dev_eui = testutil::Device(0, std::nullopt).dev_eui;
    d.app_id = "app";
    d.dev_id = "dev";
    d.dev_addr = testutil::kDevAddr;
    d.nwk_s_key = testutil::kNwk;
    d.f_cnt_up = 5;
    net_->PutDevice(d);
    Put(testutil::Device(5, std::nullopt));
    // The broker forwards only to a handler whose stream it has registered.
    ASSERT_TRUE(test::Eventually([&] { return net_->broker().GetStatus().ConnectedHandlers == 1; },
                                 30s));
  }

  // One gateway's copy of the uplink with a downlink option of its router.
  static api::broker::UplinkMessage Copy(std::uint32_t fcnt) {
    api::broker::DeduplicatedUplinkMessage frame = testutil::Uplink({.fcnt = fcnt});
    api::broker::UplinkMessage up;
    up.Payload = frame.Payload;
    namespace lw = ::crv::api::protocol::lorawan;
    lw::Metadata md;
    md.Modulation = lw::Modulation::LORA;
    md.DataRate = "SF7BW125";
    md.CodingRate = "4/5";
    md.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
    md.FCnt = fcnt;
    up.ProtocolMetadata.Protocol =
        api::protocol::RxMetadata_LoRaWAN{api::runtime::Ptr<lw::Metadata>(std::move(md))};
    up.GatewayMetadata.GatewayID = "gw-a";
    up.GatewayMetadata.SNR = 5;
    up.GatewayMetadata.Frequency = 868100000;
    auto& o = up.DownlinkOptions.emplace_back();
    o.Identifier = "r1:42";
    o.Score = 20;
    o.GatewayID = "gw-a";
    lw::TxConfiguration tx;
    tx.Modulation = lw::Modulation::LORA;
    tx.DataRate = "SF7BW125";
    tx.CodingRate = "4/5";
    o.ProtocolConfiguration.Protocol =
        api::protocol::TxConfiguration_LoRaWAN{api::runtime::Ptr<lw::TxConfiguration>(tx)};
    o.GatewayConfiguration.Frequency = 868100000;
    return up;
  }
};

TEST_F(LoopbackTest, AnUplinkReachesTheSinkDecodedAndAQueuedDownlinkTheRouter) {
  ASSERT_TRUE(handler_->EnqueueDownlink(testutil::Down(false, {0xAA, 0xBB}, 3)).ok());
  net_->Router("r1").Uplink(Copy(6));

  ASSERT_TRUE(test::Eventually([&] { return recorder_.Uplinks().size() == 1; }, 30s));
  const types::UplinkMessage up = recorder_.Uplinks()[0];
  EXPECT_EQ(up.DevID, "dev");
  EXPECT_EQ(up.FCnt, 6u);
  EXPECT_EQ(up.PayloadRaw, (std::vector<std::uint8_t>{1, 2, 3}));  // decrypted
  ASSERT_EQ(up.Metadata.Gateways.size(), 1u);
  EXPECT_EQ(up.Metadata.Gateways[0].GtwID, "gw-a");

  auto down = net_->Router("r1").NextDownlink(30s);
  ASSERT_TRUE(down.has_value());
  ASSERT_TRUE(down->Payload.has_value());
  EXPECT_EQ(down->DownlinkOption->Identifier, "r1:42");
  const auto frame = testutil::ReadDownlink(*down->Payload);
  EXPECT_EQ(testutil::MAC(frame).FPort, 3);
  EXPECT_EQ(testutil::MAC(frame).FRMPayload, (std::vector<std::uint8_t>{0xAA, 0xBB}));
  ASSERT_TRUE(test::Eventually([&] { return recorder_.Events("down/sent").size() == 1; }));
  EXPECT_EQ(std::get<types::DownlinkEventData>(recorder_.Events("down/sent")[0].Data).GatewayID,
            "gw-a");
}

// While the handler's workers refuse every task, an uplink the link took is given back and taken
// again, never dropped: it reaches the application once the workers free up.
TEST_F(LoopbackTest, AnUplinkTheWorkersRefuseIsTakenAgainLater) {
  utils::workers::Pool& pool = component().Workers();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    ~Release() {
      if (!done) p.set_value();
    }
  } guard{release};
  while (pool.TrySubmit([released] { released.wait(); }).ok()) {
  }
  net_->Router("r1").Uplink(Copy(6));
  std::this_thread::sleep_for(2s);  // the broker has handed it over; the link is refused
  EXPECT_TRUE(recorder_.Uplinks().empty());
  guard.done = true;
  release.set_value();
  ASSERT_TRUE(test::Eventually([&] { return recorder_.Uplinks().size() == 1; }, 30s));
  EXPECT_EQ(recorder_.Uplinks()[0].FCnt, 6u);
}

class BoundedLoopbackTest : public LoopbackTest {
 protected:
  void SetUp() override {
    options_.max_uplinks_in_flight = 4;
    // Few streams, so that the link's queue overflows soon.
    options_.subscribe_streams = 16;
    stalled_ = std::make_shared<Sink>();
    LoopbackTest::SetUp();
  }
};

// A stalled publisher holds the uplinks it has not taken; at the bound the link stops taking and
// the broker client's queue drops what comes on, with its warning.
TEST_F(BoundedLoopbackTest, AStalledPublisherBoundsTheUplinksInFlight) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> most{0};
  struct Sampler {
    std::atomic<bool>& stop;
    std::thread t;
    ~Sampler() {
      stop = true;
      t.join();
    }
  } sampler{stop, std::thread([&] {
              while (!stop) {
                most = std::max(most.load(), handler_->UplinksInFlight());
                std::this_thread::sleep_for(1ms);
              }
            })};
  auto burst = [&](std::uint32_t from, std::uint32_t n) {
    for (std::uint32_t fcnt = from; fcnt < from + n; ++fcnt) net_->Router("r1").Uplink(Copy(fcnt));
  };
  burst(6, 30);
  // The sink fills; later uplinks wait for it and hold their place in the bound, until the
  // broker client's queue overflows.
  ASSERT_TRUE(test::Eventually([&] { return stalled_->Uplinks().size() == 10; }, 30s));
  const std::size_t dropped = logs_.Count("Uplink buffer full");
  std::uint32_t next = 36;
  int polls = 0;
  ASSERT_TRUE(test::Eventually(
      [&] {
        if (logs_.Count("Uplink buffer full") > dropped) return true;
        if (++polls % 50 == 0) {
          burst(next, 5);
          next += 5;
        }
        return false;
      },
      60s));
  EXPECT_EQ(handler_->UplinksInFlight(), 4u);
  EXPECT_EQ(stalled_->Uplinks().size(), 10u);

  // Read again, the publisher frees the chain and the link takes again.
  auto reader = std::make_shared<std::function<void()>>();
  *reader = [s = stalled_, weak = std::weak_ptr<std::function<void()>>(reader)] {
    s->Uplinks().Take([weak](std::optional<types::UplinkMessage> m) {
      if (auto r = weak.lock(); m && r) (*r)();
    });
  };
  (*reader)();
  // Eleven with the publisher, at least three waiting for it, ten in the broker client's queue.
  ASSERT_TRUE(test::Eventually([&] { return recorder_.Uplinks().size() >= 24; }, 30s))
      << recorder_.Uplinks().size();
  EXPECT_EQ(most.load(), 4u);
}

}  // namespace
}  // namespace crv::core::handler
