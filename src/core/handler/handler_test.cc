// The handler among real components on loopback: its start-up against discovery and the broker.

#include "core/handler/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/memory_reader.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/network/network.h"
#include "testing/redis_fixture.h"

namespace crv::core::handler {
namespace {

using ::testing::HasSubstr;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

class HandlerTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    test::network::Options o;
    o.routers = {"r1"};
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

}  // namespace
}  // namespace crv::core::handler
