// Publication and the downlink intake against the real mosquitto and rabbitmq-server of the test
// services (CRV_MQTT_ADDRESS, CRV_AMQP_ADDRESS), with the real command-line clients as outside
// applications; and the handler that starts them on the loopback rig.

#include "core/handler/integrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "amqp/default_client.h"
#include "amqp/publisher.h"
#include "amqp/subscriber.h"
#include "config/memory_reader.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "core/handler/handler.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/network/network.h"
#include "testing/process/process.h"
#include "testing/redis_fixture.h"
#include "testing/services.h"
#include "utils/clock/clock.h"

namespace crv::core::handler {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// Registered during static initialisation, before the tests run. Only that side effect matters,
// hence maybe_unused; googletest takes ownership of the environment, so the bare new needs no
// delete.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

// Splits at the last colon: "localhost:1883" gives "localhost" here and "1883" from Port. Without
// a colon rfind returns npos, and both functions return the whole string, Port because npos + 1
// wraps to 0.
std::string Host(const std::string& address) { return address.substr(0, address.rfind(':')); }
std::string Port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// mosquitto_sub, subscribed to filter until it got count messages; its output line by line, so
// that the subscription shows.
class MosquittoSub {
 public:
  // Without stdbuf -oL the client would buffer its output in blocks when not writing to a
  // terminal, and Subscribed could miss the SUBACK line that -d prints. With -v each message line
  // carries the topic before the payload, which Messages relies on. The client ends after count
  // messages or 60 seconds.
  MosquittoSub(const std::string& address, const std::string& filter, int count)
      : p_("/usr/bin/stdbuf",
           {"-oL", "/usr/bin/mosquitto_sub", "-h", Host(address), "-p", Port(address), "-t", filter,
            "-C", std::to_string(count), "-W", "60", "-v", "-d"}) {}
  // Wait for this before publishing: the broker does not pass on to a new subscriber what was
  // published earlier, unless it was retained.
  bool Subscribed() {
    return test::Eventually([&] { return p_.Stdout().find("SUBACK") != std::string::npos; }, 30s);
  }
  // Topic and payload of each message, in arrival order, once it exited.
  std::vector<std::pair<std::string, std::string>> Messages() {
    std::vector<std::pair<std::string, std::string>> got;
    // The 90 seconds outlast the client's own limit of 60, so a client that is short of messages
    // ends by itself first. A non-zero result fails the test with the client's output and returns
    // an empty list.
    if (p_.Wait(90s) != 0) {
      ADD_FAILURE() << "mosquitto_sub: " << p_.Stdout() << p_.Stderr();
      return got;
    }
    std::istringstream in(p_.Stdout());
    for (std::string line; std::getline(in, line);) {
      // Its debug lines.
      if (line.rfind("Client ", 0) == 0 || line.rfind("Subscribed ", 0) == 0) continue;
      // The first space ends the topic: "app/devices/dev1/up/humidity 40" splits into the topic
      // and "40". Later spaces stay in the payload, but a topic with a space, or a payload with a
      // line break, would be split wrongly.
      const auto space = line.find(' ');
      got.emplace_back(line.substr(0, space),
                       space == std::string::npos ? "" : line.substr(space + 1));
    }
    return got;
  }

 private:
  test::Process p_;
};

types::UplinkMessage Uplink(const std::string& app, const std::string& dev,
                            types::PayloadFields fields = {}) {
  types::UplinkMessage up;
  up.AppID = app;
  up.DevID = dev;
  up.FPort = 1;
  up.FCnt = 7;
  up.PayloadRaw = {0x01, 0x02};
  up.PayloadFields = std::move(fields);
  return up;
}

// What an application sees on the exchange: bodies by routing key.
class AMQPApplication {
 public:
  // Fatal assertions cannot be used in a constructor, so a failed step is only recorded and the
  // next ones still run. The exchange is ensured before the subscriber and the publisher are
  // opened on it.
  AMQPApplication(const std::string& address, const std::string& exchange)
      : client_(log::Noop(), test::ServiceEnv("CRV_SERVICES_USER"),
                test::ServiceEnv("CRV_SERVICES_PASSWORD"), address) {
    EXPECT_TRUE(client_.Connect().ok());
    EXPECT_TRUE(client_.EnsureExchange(exchange).ok());
    sub_ = client_.NewSubscriber(exchange, "", false, true);
    EXPECT_TRUE(sub_->Open().ok());
    pub_ = client_.NewPublisher(exchange);
    EXPECT_TRUE(pub_->Open().ok());
  }
  void Listen(const std::string& app) {
    ASSERT_TRUE(
        sub_->SubscribeAppUplink(app,
                                 [this](amqp::Subscriber&, std::string_view app_id,
                                        std::string_view dev_id, const types::UplinkMessage& up) {
                                   // The key is rebuilt from the IDs the callback received and the
                                   // body is marshalled anew from the decoded uplink, so comparing
                                   // it with the sent JSON checks the way there and back.
                                   Note(std::string(app_id) + "." + std::string(dev_id) + ".up",
                                        types::MarshalJSON(up));
                                 })
            .ok());
    ASSERT_TRUE(sub_->SubscribeAppEvents(app, "create",
                                         [this](amqp::Subscriber&, std::string_view a,
                                                std::string_view e, std::string_view body) {
                                           Note(std::string(a) + ".events." + std::string(e),
                                                std::string(body));
                                         })
                    .ok());
  }
  // Makes the asynchronous publish blocking: the next call starts only once this one has been
  // answered. Tests that send several bodies in a row depend on that order.
  void Publish(const std::string& key, const std::string& body) {
    std::promise<Status> done;
    pub_->PublishAsync(key, body, 0, [&](const Status& s) { done.set_value(s); });
    EXPECT_TRUE(done.get_future().get().ok());
  }
  std::map<std::string, std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void Note(std::string key, std::string body) {
    std::lock_guard lock(mu_);
    // A second message with the same key replaces the first, so the size of Got() counts distinct
    // keys, not deliveries.
    got_[key] = std::move(body);
  }
  // Declared before the subscriber and the publisher made from it, and so destroyed after them.
  amqp::DefaultClient client_;
  std::unique_ptr<amqp::Subscriber> sub_;
  std::unique_ptr<amqp::Publisher> pub_;
  std::mutex mu_;
  std::map<std::string, std::string> got_;
};

class IntegrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mqtt_address_ = test::ServiceEnv("CRV_MQTT_ADDRESS");
    amqp_address_ = test::ServiceEnv("CRV_AMQP_ADDRESS");
    ASSERT_FALSE(mqtt_address_.empty() || amqp_address_.empty())
        << "CRV_MQTT_ADDRESS or CRV_AMQP_ADDRESS is not set: run the tests through test.sh";
    user_ = test::ServiceEnv("CRV_SERVICES_USER");
    password_ = test::ServiceEnv("CRV_SERVICES_PASSWORD");
    // The brokers are shared between tests, so each test gets an application, an exchange and a
    // queue of its own and does not meet the messages of another.
    app_ = test::UniqueName("app");
    exchange_ = test::UniqueName("crvtest.");
    queue_ = test::UniqueName("crvtest-downlink-");
  }

  std::unique_ptr<Integrations> Make() {
    IntegrationOptions o;
    // Few retries and a short delay make a failing connection end the test quickly.
    o.connect_retries = 2;
    o.connect_retry_delay = 20ms;
    return std::make_unique<Integrations>(
        logs_.logger(), pool_, timers_,
        [this](types::DownlinkMessage d) {
          // Every test's handler hears every downlink on the shared mosquitto.
          std::lock_guard lock(mu_);
          // Downlinks for app2 are kept on purpose: should a body that names app2 be accepted
          // under that name, it shows up in downlinks_ and upsets the counts.
          if (d.AppID == app_ || d.AppID == "app2") downlinks_.push_back(std::move(d));
          return Status();
        },
        o);
  }
  Status StartAMQP(Integrations& in) {
    return in.HandleAMQP(user_, password_, amqp_address_, exchange_, queue_);
  }
  std::vector<types::DownlinkMessage> Downlinks() {
    std::lock_guard lock(mu_);
    return downlinks_;
  }
  bool DownlinksReach(std::size_t n) {
    // Uses >= so that a surplus ends the wait too; the tests then check the exact size themselves.
    return test::Eventually([&] { return Downlinks().size() >= n; }, 30s);
  }

  // A test's Integrations is a local of the test body, so it is destroyed before these members,
  // which it was given or which its callback uses.
  utils::timer::Service timers_{utils::clock::SystemClock()};
  utils::workers::Pool pool_{{.threads = 4}};
  test::LogCapture logs_;
  std::string mqtt_address_, amqp_address_, user_, password_, app_, exchange_, queue_;
  std::mutex mu_;
  std::vector<types::DownlinkMessage> downlinks_;
};

TEST_F(IntegrationsTest, UplinksAndEventsReachApplicationsOnBothProtocols) {
  auto in = Make();
  ASSERT_TRUE(in->HandleMQTT("", "", {"tcp://" + mqtt_address_}, true).ok());
  ASSERT_TRUE(StartAMQP(*in).ok());
  // The exchange name is new, so the presence check has to fail once before the exchange is
  // created.
  EXPECT_EQ(logs_.Count("Could not assert presence of AMQP Exchange " + exchange_ +
                        ", trying to create..."),
            1u);
  AMQPApplication amqp_app(amqp_address_, exchange_);
  amqp_app.Listen(app_);
  // Five is the size of want below: the uplink, its two fields and two events. If one is missing,
  // the client runs into its time limit and Messages reports the failure.
  MosquittoSub sub(mqtt_address_, app_ + "/#", 5);
  ASSERT_TRUE(sub.Subscribed());

  FanOut fan(timers_, in->sinks());
  fan.Start();
  const types::UplinkMessage up = Uplink(app_, "dev1", {{"temperature", 21.5}, {"humidity", 40}});
  fan.PublishUplink(up, nullptr);
  fan.EmitEvent(logs_.logger(), {app_, "dev1", "activations", types::ActivationEventData{}});
  fan.EmitEvent(logs_.logger(), {app_, "", "create", std::monostate{}});

  const std::string json = types::MarshalJSON(up);
  const std::string dev = app_ + "/devices/dev1/";
  auto got = sub.Messages();
  std::vector<std::pair<std::string, std::string>> want = {
      {dev + "up", json},
      {dev + "up/temperature", "21.5"},
      {dev + "up/humidity", "40"},
      {dev + "events/activations",
       types::MarshalJSON(types::EventData{types::ActivationEventData{}})},
      {app_ + "/events/create", types::MarshalJSON(types::EventData{std::monostate{}})}};
  // The order is left open because events travel on a queue of their own and may pass the uplink.
  EXPECT_THAT(got, UnorderedElementsAreArray(want));

  // Two, not three: Listen subscribes to uplinks and to the create event, so the activations event
  // is not seen here.
  ASSERT_TRUE(test::Eventually([&] { return amqp_app.Got().size() == 2; }, 30s));
  auto amqp_got = amqp_app.Got();
  EXPECT_EQ(amqp_got[app_ + ".dev1.up"], json);
  EXPECT_EQ(amqp_got.count(app_ + ".events.create"), 1u);
  // The fan-out feeds the sinks that belong to in, so it is closed before they are shut down.
  fan.Close();
  in->Shutdown();
}

TEST_F(IntegrationsTest, FieldTopicsOnlyWhenOnAndTheUplinkHasFields) {
  struct Case {
    bool on;
    types::PayloadFields fields;
    std::vector<std::string> want;  // after <app>/devices/dev1/
  };
  // Two fields with the option on give three topics, a field with the option off gives one, and an
  // uplink without fields gives one although the option is on.
  for (const Case& c : {Case{true, {{"a", 1}, {"b", true}}, {"up", "up/a", "up/b"}},
                        Case{false, {{"a", 1}}, {"up"}}, Case{true, {}, {"up"}}}) {
    SCOPED_TRACE(c.want.size());
    auto in = Make();
    ASSERT_TRUE(in->HandleMQTT("", "", {"tcp://" + mqtt_address_}, c.on).ok());
    // One client's publications arrive in order: a field topic too many shows before the marker.
    MosquittoSub sub(mqtt_address_, app_ + "/devices/+/up/#", static_cast<int>(c.want.size()) + 1);
    ASSERT_TRUE(sub.Subscribed());
    FanOut fan(timers_, in->sinks());
    fan.Start();
    fan.PublishUplink(Uplink(app_, "dev1", c.fields), nullptr);
    fan.PublishUplink(Uplink(app_, "marker"), nullptr);
    std::vector<std::string> topics;
    for (const auto& [topic, _] : sub.Messages()) topics.push_back(topic);
    ASSERT_EQ(topics.size(), c.want.size() + 1);
    // In the second case a stray up/a would complete the client's count of two and stand here in
    // the marker's place.
    EXPECT_EQ(topics.back(), app_ + "/devices/marker/up");
    topics.pop_back();
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(app_ + "/devices/dev1/" + w);
    EXPECT_THAT(topics, UnorderedElementsAreArray(want));
    fan.Close();
  }
}

TEST_F(IntegrationsTest, DownlinksTakeTheirIDsFromTheTopicOrTheRoutingKey) {
  auto in = Make();
  ASSERT_TRUE(in->HandleMQTT("", "", {"tcp://" + mqtt_address_}, true).ok());
  ASSERT_TRUE(StartAMQP(*in).ok());
  // The body names the application "other", yet the downlink is expected under app_: over MQTT the
  // IDs of the topic win, whereas an AMQP body naming other IDs is refused, as the next test
  // shows.
  auto ran = test::RunToEnd(
      "/usr/bin/mosquitto_pub",
      {"-h", Host(mqtt_address_), "-p", Port(mqtt_address_), "-t", app_ + "/devices/dev1/down",
       "-m", R"({"port":1,"payload_raw":"AQ==","app_id":"other"})"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Waiting here before the AMQP downlink is sent fixes the order, so got[0] is the one from MQTT.
  ASSERT_TRUE(DownlinksReach(1));
  AMQPApplication amqp_app(amqp_address_, exchange_);
  amqp_app.Publish(app_ + ".devices.dev2.down",
                   R"({"port":2,"payload_raw":"Ag==","confirmed":true})");
  ASSERT_TRUE(DownlinksReach(2));
  auto got = Downlinks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AppID, app_);
  EXPECT_EQ(got[0].DevID, "dev1");
  EXPECT_EQ(got[0].FPort, 1);
  EXPECT_EQ(got[0].PayloadRaw, std::vector<std::uint8_t>{1});
  EXPECT_EQ(got[1].AppID, app_);
  EXPECT_EQ(got[1].DevID, "dev2");
  EXPECT_EQ(got[1].FPort, 2);
  EXPECT_TRUE(got[1].Confirmed);
}

TEST_F(IntegrationsTest, AMQPDeliveriesNamingOtherIDsOrUndecodableAreRejectedForGood) {
  const std::string key = app_ + ".devices.dev1.down";
  {
    auto in = Make();
    ASSERT_TRUE(StartAMQP(*in).ok());
    AMQPApplication amqp_app(amqp_address_, exchange_);
    // Three deliveries with the same routing key: one whose body names other IDs, one that cannot
    // be decoded and one that is valid. Only the last may reach the callback, and its arrival
    // shows that the two before it do not block the queue.
    amqp_app.Publish(key, R"({"app_id":"app2","dev_id":"dev2","port":1,"payload_raw":"AQ=="})");
    amqp_app.Publish(key, "not json");
    amqp_app.Publish(key, R"({"port":3,"payload_raw":"AQ=="})");
    ASSERT_TRUE(DownlinksReach(1));
    EXPECT_EQ(logs_.Count("Refused downlink " + key +
                          ": its body names application app2 and device dev2"),
              1u);
    // Ends the first consumer, so that anything put back on the queue would go to the second one
    // below, which uses the same queue name.
    in->Shutdown();
  }
  // A delivery put back would come again before a later one, to the next consumer of the queue.
  auto in = Make();
  ASSERT_TRUE(StartAMQP(*in).ok());
  AMQPApplication amqp_app(amqp_address_, exchange_);
  amqp_app.Publish(key, R"({"port":4,"payload_raw":"AQ=="})");
  ASSERT_TRUE(DownlinksReach(2));
  auto got = Downlinks();
  // The ports tell the deliveries apart: 3 came through the first consumer and 4 through the
  // second. More than two entries would mean that a rejected delivery got through after all.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].FPort, 3);
  EXPECT_EQ(got[1].FPort, 4);
  EXPECT_EQ(got[1].DevID, "dev1");
}

TEST_F(IntegrationsTest, WarnsWhenTheAMQPPasswordInUseIsTheBuiltInDefault) {
  struct Case {
    std::string user, password;
    bool warned;
  };
  const std::string builtin = "vorla";
  // Empty credentials are expected to fall back to the built-in ones, so the first two cases warn;
  // the third logs in with the services' own account and must not.
  for (const Case& c :
       {Case{"", "", true}, Case{"crv", builtin, true}, Case{user_, password_, false}}) {
    SCOPED_TRACE(c.user);
    test::LogCapture logs;
    IntegrationOptions o;
    o.connect_retries = 1;
    o.connect_retry_delay = 10ms;
    // No enqueue function is given, as this test publishes no downlink to its queue.
    Integrations in(logs.logger(), pool_, timers_, nullptr, o);
    const Status s = in.HandleAMQP(c.user, c.password, amqp_address_, exchange_, queue_);
    EXPECT_EQ(s.ok(), !c.warned);  // the test server knows only its own user
    EXPECT_EQ(logs.Count("The AMQP password is the built-in default: set handler.amqp-password"),
              c.warned ? 1u : 0u);
    // The warning names the setting to change, not the value: neither password may appear in any
    // log line, including those about a refused login.
    EXPECT_EQ(logs.All().find(builtin), std::string::npos);
    EXPECT_EQ(logs.All().find(password_), std::string::npos);
  }
}

// The handler that starts them, among real components on loopback.
class HandlerIntegrationsTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    mqtt_address_ = test::ServiceEnv("CRV_MQTT_ADDRESS");
    amqp_address_ = test::ServiceEnv("CRV_AMQP_ADDRESS");
    ASSERT_FALSE(mqtt_address_.empty() || amqp_address_.empty())
        << "CRV_MQTT_ADDRESS or CRV_AMQP_ADDRESS is not set: run the tests through test.sh";
    test::network::Options o;
    o.routers = {"r1"};
    o.log = logs_.logger();
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    // The network reports a failed start as text; an empty string means that it is up. The
    // assertion is fatal because the peer below is made from it.
    ASSERT_EQ(net_->error(), "");
    storage::redis::Options ro;
    ro.address = address();
    redis_ = std::make_shared<storage::redis::Client>(ro);
    component_ = net_->NewPeer("handler", "handler-1", "127.0.0.1:1904");
    ASSERT_NE(component_, nullptr);
    handler_ =
        std::make_unique<Handler>(device::NewRedisDeviceStore(redis_, Prefix("handler")),
                                  application::NewRedisApplicationStore(redis_, Prefix("handler")),
                                  config::MemoryReader{{std::string(kBrokerIDKey), "broker-1"}});
    IntegrationOptions io;
    io.connect_retries = 2;
    io.connect_retry_delay = 20ms;
    io.amqp_downlink_queue =
        test::UniqueName("crvtest-downlink-");  // the default is shared by every test
    // Has to come before Init, which connects the integrations with these options.
    handler_->WithIntegrationOptions(io);
    app_ = test::UniqueName("app");
    exchange_ = test::UniqueName("crvtest.");
  }
  // Also runs after a fatal failure in SetUp, when some pointers are still null; reset does
  // nothing on those. The handler goes before the component it was initialised with, and the
  // component before the network that made it.
  void TearDown() override {
    handler_.reset();
    component_.reset();
    net_.reset();
  }

  // Declared before net_, which logs to it, so that it is destroyed later.
  test::LogCapture logs_;
  std::unique_ptr<test::network::Network> net_;
  std::shared_ptr<storage::redis::Client> redis_;
  std::unique_ptr<component::Component> component_;
  std::unique_ptr<Handler> handler_;
  std::string mqtt_address_, amqp_address_, app_, exchange_;
};

TEST_F(HandlerIntegrationsTest, AnUplinkHandedToTheFanOutReachesApplicationsOnBothProtocols) {
  handler_->WithMQTT("", "", {mqtt_address_})
      .WithMQTTFields(false)
      .WithAMQP(test::ServiceEnv("CRV_SERVICES_USER"), test::ServiceEnv("CRV_SERVICES_PASSWORD"),
                amqp_address_, exchange_);
  ASSERT_TRUE(handler_->Init(*component_).ok());
  AMQPApplication amqp_app(amqp_address_, exchange_);
  amqp_app.Listen(app_);
  // Field topics are off, so one message is awaited although the uplink carries the field a.
  MosquittoSub sub(mqtt_address_, app_ + "/devices/+/up/#", 1);
  ASSERT_TRUE(sub.Subscribed());
  const types::UplinkMessage up = Uplink(app_, "dev1", {{"a", 1}});
  std::promise<bool> taken;
  handler_->PublishUplink(up, [&](bool t) { taken.set_value(t); });
  // The callback tells whether the fan-out took the uplink, which separates a refusal there from a
  // loss on the way to a broker.
  EXPECT_TRUE(taken.get_future().get());
  const std::string json = types::MarshalJSON(up);
  auto got = sub.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, app_ + "/devices/dev1/up");
  EXPECT_EQ(got[0].second, json);
  // MQTT and AMQP are served by separate sinks, so the message seen above says nothing about this
  // one, which needs a wait of its own.
  ASSERT_TRUE(test::Eventually([&] { return amqp_app.Got().size() == 1; }, 30s));
  EXPECT_EQ(amqp_app.Got()[app_ + ".dev1.up"], json);
  handler_->Shutdown();
}

TEST_F(HandlerIntegrationsTest, WithTheMQTTBrokerUnreachableTheHandlerDoesNotStartNorTriesAMQP) {
  // A free port has no listener, so the connection attempts fail; the AMQP settings are the
  // working ones, and only the order of the steps keeps them from being used.
  handler_->WithMQTT("", "", {"127.0.0.1:" + std::to_string(test::FreePort())})
      .WithAMQP(test::ServiceEnv("CRV_SERVICES_USER"), test::ServiceEnv("CRV_SERVICES_PASSWORD"),
                amqp_address_, exchange_);
  // Set beforehand so that the check after Init can tell whether the failed start changed the
  // status.
  component_->SetStatus(component::kUnhealthy);
  const Status s = handler_->Init(*component_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("Could not connect to MQTT Broker"));
  EXPECT_EQ(component_->GetStatus(), component::kUnhealthy);
  // MQTT is connected first and its failure ends Init, so no log line may mention AMQP at all.
  EXPECT_EQ(logs_.All().find("AMQP"), std::string::npos);
}

}  // namespace
}  // namespace crv::core::handler
