/*
 * Exercises the client against a live broker whose address comes from the environment, checking
 * its traffic through its own subscriptions or through a plain paho connection beside it. Message
 * handlers can run on a library thread, so they fill containers under a mutex or count in an
 * atomic, and the test thread polls those with Eventually. Subscriptions are waited for before the
 * publications they should catch, because the broker does not keep an unretained message for a
 * later subscriber. The fixture makes a fresh application name per test, which keeps tests sharing
 * one broker out of each other's topics. Outages are produced by a TCP proxy placed between client
 * and broker.
 */
#include "mqtt/default_client.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/services.h"
#include "testing/tcp_proxy.h"

namespace crv::mqtt {
namespace {

namespace types = core::types;
using namespace std::chrono_literals;

// What a plain client outside the package receives: topic and body.
class Recorder {
 public:
  explicit Recorder(const std::string& address)
      : c_("tcp://" + address, "crvtest-raw-" + test::UniqueName("app")) {
    // The callback is installed before connecting, so no message can arrive while there is nothing
    // to take it.
    c_.set_message_callback([this](::mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      got_.emplace_back(m->get_topic(), m->get_payload_str());
    });
    // Blocks until connected; a refused connection surfaces as an exception from wait(), not as a
    // test assertion.
    c_.connect()->wait();
  }
  // Disconnects before the members go: mu_ and got_ are destroyed before c_, and the callback uses
  // both.
  ~Recorder() { c_.disconnect()->wait(); }
  // Returns once the broker has answered the subscription, so a publication made afterwards is not
  // missed.
  void Subscribe(const std::string& filter) { c_.subscribe(filter, 0)->wait(); }
  void Publish(const std::string& topic, const std::string& body) {
    // QoS 0 and not retained: a later test's subscription cannot receive a leftover from this one.
    c_.publish(topic, body.data(), body.size(), 0, false)->wait();
  }
  // Returns a copy taken under the lock, so the caller can sort or index it while messages keep
  // arriving.
  std::vector<std::pair<std::string, std::string>> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  ::mqtt::async_client c_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

class DefaultClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = test::ServiceEnv("CRV_MQTT_ADDRESS");
    // A fatal failure in SetUp makes googletest skip the test body, so no test tries to connect to
    // an empty address.
    ASSERT_FALSE(address_.empty()) << "CRV_MQTT_ADDRESS is not set: run the tests through test.sh";
    app_ = test::UniqueName("app");
  }
  // Builds and connects a client that logs into logs_. A failed connection is recorded but the
  // client is still returned, because the ASSERT macros work only in functions returning void.
  std::unique_ptr<DefaultClient> Connected(const std::string& address, Options o = {},
                                           std::string user = "", std::string password = "") {
    auto c = std::make_unique<DefaultClient>(logs_.logger(), "crvhdl", user, password,
                                             std::vector<std::string>{"tcp://" + address}, o);
    Status s = c->Connect();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return c;
  }

  // Belongs to the fixture, so it outlives the clients that the test bodies create as locals and
  // that log into it.
  test::LogCapture logs_;
  std::string address_;
  std::string app_;
};

// No connection is made: the ID is already settled by the constructor. "crvhdl-" has 7 characters,
// so the whole is 23 long. Two clients must differ, since a broker drops the older connection when
// a second one arrives with the same ID.
TEST_F(DefaultClientTest, ClientIDIsPrefixAndSixteenRandomCharacters) {
  DefaultClient a(logs_.logger(), "crvhdl", "", "", {"tcp://" + address_});
  DefaultClient b(logs_.logger(), "crvhdl", "", "", {"tcp://" + address_});
  EXPECT_EQ(a.client_id().substr(0, 7), "crvhdl-");
  EXPECT_EQ(a.client_id().size(), 7u + 16u);
  EXPECT_NE(a.client_id(), b.client_id());
}

TEST_F(DefaultClientTest, UplinksBothWays) {
  auto client = Connected(address_);
  std::mutex mu;
  std::vector<types::UplinkMessage> got;
  ASSERT_TRUE(client
                  ->SubscribeAppUplink(app_,
                                       [&](DefaultClient&, std::string_view app,
                                           std::string_view dev, const types::UplinkMessage& msg) {
                                         std::lock_guard lock(mu);
                                         // The IDs handed over beside the message must agree with
                                         // those inside it.
                                         EXPECT_EQ(app, msg.AppID);
                                         EXPECT_EQ(dev, msg.DevID);
                                         got.push_back(msg);
                                       })
                  .WaitTimeout(10s));
  types::UplinkMessage up;
  up.AppID = app_;
  up.DevID = "dev1";
  up.FPort = 1;
  up.FCnt = 42;
  // Raw bytes and decoded fields are both set, so the comparison at the end covers the encoding
  // and decoding of each.
  up.PayloadRaw = std::vector<std::uint8_t>{1, 2};
  up.PayloadFields = {{"temperature", 21.5}};
  Token t = client->PublishUplink(up);
  ASSERT_TRUE(t.WaitTimeout(10s));
  // WaitTimeout tells that the publication ended, Error how it ended; both are needed.
  EXPECT_TRUE(t.Error().ok());
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  std::lock_guard lock(mu);
  // Compares whole messages, so a compared field lost on the way through JSON fails here.
  EXPECT_EQ(got[0], up);
}

TEST_F(DefaultClientTest, DownlinksTakeTheirIDsFromTheTopicAndCarryNoneInTheBody) {
  auto client = Connected(address_);
  Recorder raw(address_);
  // The plus sign stands for one topic level, so this one filter catches both dev1 and dev2.
  raw.Subscribe(app_ + "/devices/+/down");
  std::mutex mu;
  std::vector<types::DownlinkMessage> got;
  ASSERT_TRUE(client
                  ->SubscribeDownlink([&](DefaultClient&, std::string_view, std::string_view,
                                          const types::DownlinkMessage& msg) {
                    std::lock_guard lock(mu);
                    // This subscription names no application, so it can also deliver downlinks of
                    // others using the broker; those are dropped here to keep the count of two
                    // exact.
                    if (msg.AppID == app_) got.push_back(msg);
                  })
                  .WaitTimeout(10s));

  types::DownlinkMessage down;
  down.AppID = app_;
  down.DevID = "dev1";
  down.FPort = 2;
  down.PayloadRaw = {0xAB};
  // Waited for before the raw publication is sent, because the checks below take index 0 as dev1
  // and index 1 as dev2.
  ASSERT_TRUE(client->PublishDownlink(down).WaitTimeout(10s));
  // A body that names another application.
  raw.Publish(app_ + "/devices/dev2/down", R"({"port":1,"payload_raw":"AQ==","app_id":"other"})");

  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    // raw receives its own publication too, hence two on either side.
    return got.size() == 2 && raw.Got().size() == 2;
  }));
  const auto bodies = raw.Got();
  EXPECT_EQ(bodies[0].first, app_ + "/devices/dev1/down");
  // Read from the wire rather than through the client, whose handler fills in the IDs and would
  // hide their absence from the body.
  EXPECT_EQ(bodies[0].second.find("app_id"), std::string::npos) << bodies[0].second;
  EXPECT_EQ(bodies[0].second.find("dev_id"), std::string::npos) << bodies[0].second;
  std::lock_guard lock(mu);
  EXPECT_EQ(got[0], down);
  // The topic wins over the "other" in the body.
  EXPECT_EQ(got[1].AppID, app_);
  EXPECT_EQ(got[1].DevID, "dev2");
  EXPECT_EQ(got[1].FPort, 1);
}

TEST_F(DefaultClientTest, EventsAndActivationsBothWays) {
  auto client = Connected(address_);
  std::mutex mu;
  std::vector<std::string> got;
  // Shared by the three handlers below; each turns its message into a line of text, so one vector
  // can hold all kinds.
  auto record = [&](std::string s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
  };
  ASSERT_TRUE(client
                  ->SubscribeDeviceEvents(
                      app_, "", "down/errors",
                      [&](DefaultClient&, std::string_view app, std::string_view dev,
                          std::string_view event, std::string_view body) {
                        // The application is written as the result of a comparison, "true",
                        // because its random name could not stand in a fixed expected string.
                        record(fmt::format("dev {} {} {} {}", app == app_, dev, event, body));
                      })
                  .WaitTimeout(10s));
  ASSERT_TRUE(client
                  ->SubscribeAppEvents(
                      app_, "",
                      [&](DefaultClient&, std::string_view, std::string_view event,
                          std::string_view body) { record(fmt::format("app {} {}", event, body)); })
                  .WaitTimeout(10s));
  ASSERT_TRUE(client
                  ->SubscribeAppActivations(
                      app_,
                      [&](DefaultClient&, std::string_view, std::string_view dev,
                          const types::Activation& act) {
                        record(fmt::format("act {} {} {}", dev, act.DevID, act.DevAddr.String()));
                      })
                  .WaitTimeout(10s));

  ASSERT_TRUE(
      client->PublishDeviceEvent(app_, "dev1", "down/errors", types::ErrorEventData{"too late"})
          .WaitTimeout(10s));
  // An event without data still has a body: monostate arrives as the JSON text null, as the
  // expected "app create null" shows.
  ASSERT_TRUE(client->PublishAppEvent(app_, "create", std::monostate{}).WaitTimeout(10s));
  types::Activation act;
  act.AppID = app_;
  act.DevID = "dev3";
  // Four bytes that String() writes as hex in the same order, 26010203.
  act.DevAddr.bytes = {0x26, 0x01, 0x02, 0x03};
  ASSERT_TRUE(client->PublishActivation(act).WaitTimeout(10s));

  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
  std::lock_guard lock(mu);
  // The three messages travel under separate subscriptions, so their arrival order is not relied
  // on. Sorted, the lines begin with act, app and dev.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"act dev3 dev3 26010203", "app create null",
                                           R"(dev true dev1 down/errors {"error":"too late"})"}));
}

// Publications close together must not wait for the broker to acknowledge the one before
// (Nagle's algorithm against a delayed acknowledgement holds each for up to 40 ms).
TEST_F(DefaultClientTest, PublicationsInQuickSuccessionAreNotHeldBack) {
  using Clock = std::chrono::steady_clock;
  // Guards delays_ms, which the paho callback fills while the test thread polls its size.
  std::mutex mu;
  std::vector<double> delays_ms;
  ::mqtt::async_client sub("tcp://" + address_, "crvtest-raw-" + test::UniqueName("app"));
  sub.set_message_callback([&](::mqtt::const_message_ptr m) {
    // Sender and receiver are in one process, so readings of the same steady clock can be
    // subtracted. The division by 1e6 takes clock counts as nanoseconds: a difference of 4000000
    // becomes 4.0 ms.
    const auto now = Clock::now().time_since_epoch().count();
    const long long sent = std::stoll(m->get_payload_str());
    std::lock_guard lock(mu);
    delays_ms.push_back(static_cast<double>(now - sent) / 1e6);
  });
  sub.connect()->wait();
  sub.subscribe(app_ + "/devices/+/up", 0)->wait();
  auto client = Connected(address_);
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    // The body is just the sending time; it goes out through the JSON call, which takes ready
    // text, and is read back by the raw subscriber.
    const std::string body = std::to_string(Clock::now().time_since_epoch().count());
    (void)client->PublishUplinkJSON(app_, "dev", body);
    // Far shorter than a delayed acknowledgement, so a publication held back by one would overlap
    // the next ones.
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    return delays_ms.size() == kMessages;
  }));
  // Ends the callbacks' work first, because the lines below read delays_ms without the lock.
  sub.disconnect()->wait();
  std::sort(delays_ms.begin(), delays_ms.end());
  // Index 60 * 9 / 10 = 54 is the 55th smallest delay, so up to five slow messages on a busy
  // machine are tolerated. The bound of 15 ms lies well under the 40 ms that a held publication
  // can take.
  EXPECT_LT(delays_ms[kMessages * 9 / 10], 15.0)
      << "median " << delays_ms[kMessages / 2] << " ms, max " << delays_ms.back() << " ms";
}

// A burst faster than the connection drains is queued, not refused: paho's own default limit of
// 100 unsent messages turned such bursts into "No more messages can be buffered".
TEST_F(DefaultClientTest, ABurstOfPublicationsIsQueuedNotRefused) {
  auto client = Connected(address_);
  // Twenty times the limit of 100, with about 1 MB of bodies in all.
  constexpr int kMessages = 2000;
  const std::string body(512, 'x');
  std::vector<Token> tokens;
  tokens.reserve(kMessages);
  // No token is waited for inside the loop; waiting would let the queue drain and the burst would
  // not build up.
  for (int i = 0; i < kMessages; ++i) tokens.push_back(client->PublishUplinkJSON(app_, "dev", body));
  int refused = 0;
  for (Token& t : tokens) {
    ASSERT_TRUE(t.WaitTimeout(30s));
    // Refusals are counted instead of asserted one by one, so a failure shows how many there were.
    if (!t.Error().ok()) ++refused;
  }
  EXPECT_EQ(refused, 0);
}

TEST_F(DefaultClientTest, UplinkFieldsOnePublicationPerFlattenedField) {
  auto client = Connected(address_);
  Recorder raw(address_);
  raw.Subscribe(app_ + "/devices/dev1/up/#");
  // Flattening gives five names: a+b, c#, gps, gps/lat and temperature. The first two hold
  // wildcard characters and are skipped, which leaves three publications.
  types::PayloadFields fields{{"temperature", 21.5},
                              {"gps", types::JSONValue::Object{{"lat", 52.1}}},
                              {"a+b", 1},
                              {"c#", 2}};
  Token t = client->PublishUplinkFields(app_, "dev1", fields);
  ASSERT_TRUE(t.WaitTimeout(10s));
  EXPECT_TRUE(t.Error().ok());
  // At least three, not exactly three: a surplus message must reach the full comparison below
  // rather than stall this wait.
  ASSERT_TRUE(test::Eventually([&] { return raw.Got().size() >= 3; }));
  // A later message would show a field that should have been skipped; the connection survives.
  raw.Publish(app_ + "/devices/dev1/up/end", "0");
  ASSERT_TRUE(test::Eventually([&] { return raw.Got().size() >= 4; }));
  auto got = raw.Got();
  std::sort(got.begin(), got.end());
  const std::string base = app_ + "/devices/dev1/up/";
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{base + "end", "0"},
                                                              {base + "gps", R"({"lat":52.1})"},
                                                              {base + "gps/lat", "52.1"},
                                                              {base + "temperature", "21.5"}}));
  EXPECT_TRUE(client->IsConnected());
  // With no fields there is nothing to send, and the token comes back already finished and
  // successful, so a caller waiting on it does not hang.
  Token none = client->PublishUplinkFields(app_, "dev1", {});
  EXPECT_TRUE(none.Finished());
  EXPECT_TRUE(none.Error().ok());
}

TEST_F(DefaultClientTest, UnreachableBrokerTenWarningsThenTheError) {
  test::TCPProxy proxy(address_);
  // Cut before the client exists, so that even the first attempt fails.
  proxy.Cut();
  Options o;
  // Only the delay is shortened; the number of attempts stays at the default, which the count of
  // 10 below therefore pins.
  o.connect_retry_delay = 10ms;
  DefaultClient client(logs_.logger(), "crvhdl", "", "", {"tcp://" + proxy.address()}, o);
  Status s = client.Connect();
  ASSERT_FALSE(s.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix; the text after
  // the parenthesis is left open.
  EXPECT_EQ(s.error().message().rfind("Could not connect to MQTT Broker (", 0), 0u)
      << s.error().message();
  const auto warnings = logs_.Entries();
  int retries = 0;
  for (const auto& e : warnings) {
    // Other log entries may lie between the warnings, so only those with this prefix are counted.
    if (e.message.rfind("mqtt: could not connect (", 0) == 0) {
      EXPECT_EQ(e.level, log::Level::kWarn);
      ++retries;
    }
  }
  EXPECT_EQ(retries, 10);
}

TEST_F(DefaultClientTest, ResubscribesAfterTheBrokerComesBack) {
  test::TCPProxy proxy(address_);
  // Connects through the proxy, so the link can be broken without stopping the broker.
  auto client = Connected(proxy.address());
  std::atomic<int> got{0};
  ASSERT_TRUE(
      client
          ->SubscribeAppDownlink(app_, [&](DefaultClient&, std::string_view, std::string_view,
                                           const types::DownlinkMessage&) { ++got; })
          .WaitTimeout(10s));
  // The first subscription must not be logged as a repeated one, or the count of 1 below would
  // prove nothing.
  EXPECT_EQ(logs_.Count("mqtt: re-subscribing to topic: " + app_ + "/devices/+/down"), 0u);

  proxy.Cut();
  // The client must have noticed the loss before the link returns; otherwise there might be no
  // reconnection to observe.
  ASSERT_TRUE(test::Eventually([&] { return !client->IsConnected(); }, 30s));
  proxy.Restore();
  ASSERT_TRUE(test::Eventually(
      [&] {
        return logs_.Count("mqtt: re-subscribing to topic: " + app_ + "/devices/+/down") == 1;
      },
      60s));
  // Goes straight to the broker, so its publications do not depend on the proxied link.
  Recorder raw(address_);
  // The subscription may still be on its way: publish until one arrives.
  ASSERT_TRUE(test::Eventually(
      [&] {
        raw.Publish(app_ + "/devices/dev1/down", R"({"port":1,"payload_raw":"AQ=="})");
        return got.load() > 0;
      },
      30s));
  // One entry for the first connection and at least one for the return; a reconnection that needed
  // several tries may add more.
  EXPECT_GE(logs_.Count("mqtt: connected"), 2u);
}

TEST_F(DefaultClientTest, CredentialsOnTheListenerThatAsksForThem) {
  const std::string auth = test::ServiceEnv("CRV_MQTT_AUTH_ADDRESS");
  ASSERT_FALSE(auth.empty()) << "CRV_MQTT_AUTH_ADDRESS is not set";
  auto client = Connected(auth, {}, test::ServiceEnv("CRV_SERVICES_USER"),
                          test::ServiceEnv("CRV_SERVICES_PASSWORD"));
  EXPECT_TRUE(client->IsConnected());

  Options o;
  // Few and quick retries, since the wrong password is refused each time and the test would
  // otherwise sit through the default waits.
  o.connect_retries = 2;
  o.connect_retry_delay = 10ms;
  DefaultClient wrong(logs_.logger(), "crvhdl", test::ServiceEnv("CRV_SERVICES_USER"), "wrong",
                      {"tcp://" + auth}, o);
  EXPECT_FALSE(wrong.Connect().ok());
  // Checked last, so the log searched covers both the accepted and the refused login.
  EXPECT_EQ(logs_.All().find(test::ServiceEnv("CRV_SERVICES_PASSWORD")), std::string::npos);
}

}  // namespace
}  // namespace crv::mqtt
