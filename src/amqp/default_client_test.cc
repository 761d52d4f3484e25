/*
 * Runs the client, its publishers and its subscribers against a live broker whose address and
 * login come from the environment. Each test gets fresh application and exchange names, so runs do
 * not see each other's messages. Where a broken connection is needed, the client goes through a
 * local proxy that can be cut and restored. Deliveries arrive off the test's thread, so handlers
 * store results behind a mutex or in an atomic and the test polls them with Eventually. Captured
 * log lines serve as evidence too, for retries, refusals and reopened channels.
 */
#include "amqp/default_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "amqp/publisher.h"
#include "amqp/subscriber.h"
#include "core/types/rfc3339.h"
#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/services.h"
#include "testing/tcp_proxy.h"

namespace crv::amqp {
namespace {

namespace types = core::types;
using namespace std::chrono_literals;

class DefaultClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so without an address no test tries to
  // connect.
  void SetUp() override {
    address_ = test::ServiceEnv("CRV_AMQP_ADDRESS");
    ASSERT_FALSE(address_.empty()) << "CRV_AMQP_ADDRESS is not set: run the tests through test.sh";
    user_ = test::ServiceEnv("CRV_SERVICES_USER");
    password_ = test::ServiceEnv("CRV_SERVICES_PASSWORD");
    app_ = test::UniqueName("app");
    exchange_ = test::UniqueName("crvtest.");
  }
  // The test user's password holds "@", ":" and "/".
  std::unique_ptr<DefaultClient> Connected(const std::string& address, Options o = {}) {
    // Uses EXPECT because ASSERT macros return without a value and do not compile in a function
    // that returns one. The streamed error text is evaluated only when the check fails, so error()
    // is not called on a good status.
    auto c = std::make_unique<DefaultClient>(logs_.logger(), user_, password_, address, o);
    Status s = c->Connect();
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(c->EnsureExchange(exchange_).ok());
    return c;
  }

  // Shared by all clients of a test, so a count covers every one of them. The clients are locals
  // of the test bodies and are destroyed before this member.
  test::LogCapture logs_;
  std::string address_, user_, password_, app_, exchange_;
};

TEST_F(DefaultClientTest, CredentialsReachTheBrokerAsTheyAreAndNeverShow) {
  // Guards the premise: with a password free of these characters the test would pass without
  // showing that they reach the broker unchanged.
  ASSERT_NE(password_.find_first_of("@:/"), std::string::npos);
  auto client = Connected(address_);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->url(), "amqp://" + user_ + "@" + address_);

  Options o;
  // One attempt is enough for a refused login; the default would make ten, a second apart.
  o.connect_retries = 1;
  o.connect_retry_delay = 1ms;
  DefaultClient wrong(logs_.logger(), user_, "not" + password_, address_, o);
  EXPECT_FALSE(wrong.Connect().ok());
  // An empty user name takes the defaults the caller gives.
  o.default_username = "someone";
  o.default_password = "secret";
  // Never connected: url() alone shows which user name was taken.
  DefaultClient defaults(logs_.logger(), "", "", address_, o);
  EXPECT_EQ(defaults.url(), "amqp://someone@" + address_);
  // Comes last so that it covers both the accepted and the refused login. The wrong password is
  // the real one with a prefix, so finding the real one in the log would reveal either.
  EXPECT_EQ(logs_.All().find(password_), std::string::npos);
}

TEST_F(DefaultClientTest, ExchangeCreatedWhenAbsent) {
  // Built directly, since Connected() would already have created the exchange and the first call
  // below would find it present.
  DefaultClient client(logs_.logger(), user_, password_, address_);
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(client.EnsureExchange(exchange_).ok());
  EXPECT_EQ(logs_.Count("Could not assert presence of AMQP Exchange " + exchange_ +
                        ", trying to create..."),
            1u);
  EXPECT_EQ(logs_.Count("Created AMQP Exchange " + exchange_), 1u);
  // The second call finds the exchange by the passive declaration, so the creation count stays at
  // 1.
  ASSERT_TRUE(client.EnsureExchange(exchange_).ok());
  EXPECT_EQ(logs_.Count("Created AMQP Exchange " + exchange_), 1u);
}

TEST_F(DefaultClientTest, EachOperationBothWaysWithTimestamps) {
  auto client = Connected(address_);
  auto pub = client->NewPublisher(exchange_);
  ASSERT_TRUE(pub->Open().ok());
  auto sub = client->NewSubscriber(exchange_, "", false, true);
  ASSERT_TRUE(sub->Open().ok());

  std::mutex mu;
  std::vector<std::string> got;
  // Takes the lock itself, so the handlers can format their line first and hold the mutex only for
  // the push.
  auto record = [&](std::string s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
  };
  ASSERT_TRUE(sub->SubscribeAppUplink(app_,
                                      [&](Subscriber&, std::string_view app, std::string_view dev,
                                          const types::UplinkMessage& msg) {
                                        record(
                                            fmt::format("up {} {} {}", app == app_, dev, msg.FCnt));
                                      })
                  .ok());
  ASSERT_TRUE(sub->SubscribeDownlink([&](Subscriber&, std::string_view app, std::string_view dev,
                                         const types::DownlinkMessage& msg) {
                   // This subscription takes no application id, so the handler filters on it.
                   if (app == app_) record(fmt::format("down {} {}", dev, msg.FPort));
                 })
                  .ok());
  ASSERT_TRUE(sub->SubscribeDeviceEvents(app_, "", "",
                                         [&](Subscriber&, std::string_view, std::string_view dev,
                                             std::string_view event, std::string_view body) {
                                           record(
                                               fmt::format("dev '{}' '{}' {}", dev, event, body));
                                         })
                  .ok());
  ASSERT_TRUE(sub->SubscribeAppEvents(
                     app_, "create",
                     [&](Subscriber&, std::string_view, std::string_view event,
                         std::string_view body) { record(fmt::format("app {} {}", event, body)); })
                  .ok());

  types::UplinkMessage up;
  up.AppID = app_;
  up.DevID = "dev1";
  up.FCnt = 7;
  up.Metadata.Time = types::JSONTime(types::ParseRFC3339("2020-08-07T12:00:01.5Z").value());
  ASSERT_TRUE(pub->PublishUplink(up).ok());
  types::DownlinkMessage down;
  down.AppID = app_;
  down.DevID = "dev2";
  down.FPort = 3;
  down.PayloadRaw = {1};
  ASSERT_TRUE(pub->PublishDownlink(down).ok());
  ASSERT_TRUE(pub->PublishDeviceEvent(app_, "dev3", "down/sent", types::ErrorEventData{"x"}).ok());
  ASSERT_TRUE(pub->PublishAppEvent(app_, "create", std::monostate{}).ok());

  // Waits for exactly one line from each of the four subscriptions; the lock is released between
  // polls so that the handlers can add theirs.
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 4;
  }));
  std::lock_guard lock(mu);
  // The order of arrival across the four subscriptions is not part of the contract, so the lines
  // are sorted before they are compared. A monostate event has the body null. The device event is
  // expected with empty device and event names, although it was published for dev3 and down/sent.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"app create null", R"(dev '' '' {"error":"x"})",
                                           "down dev2 3", "up true dev1 7"}));
}

TEST_F(DefaultClientTest, TimestampsAndProperties) {
  auto client = Connected(address_);
  auto pub = client->NewPublisher(exchange_);
  ASSERT_TRUE(pub->Open().ok());
  auto sub = client->NewSubscriber(exchange_, "", false, true);
  ASSERT_TRUE(sub->Open().ok());
  std::mutex mu;
  std::vector<Delivery> got;
  // The raw deliveries, through a consumer of the declared queue.
  auto name = sub->QueueDeclare();
  ASSERT_TRUE(name.ok());
  // In a topic binding # matches any number of words, so this one queue receives both the uplink
  // and the application event.
  ASSERT_TRUE(sub->QueueBind(*name, app_ + ".#").ok());
  auto consumer = std::make_shared<Consumer>();
  consumer->queue = *name;
  // Keeps the whole delivery, since the typed handlers of the subscriber do not show the content
  // type, delivery mode or timestamp.
  consumer->handler = [&](const Delivery& d) {
    std::lock_guard lock(mu);
    got.push_back(d);
    return Settle::kAck;
  };
  ASSERT_TRUE(client->StartConsumer(sub.get(), consumer).ok());

  types::UplinkMessage up;
  up.AppID = app_;
  up.DevID = "dev1";
  up.Metadata.Time = types::JSONTime(types::ParseRFC3339("2020-08-07T12:00:01.5Z").value());
  // Lower bound for the event's timestamp, so it must be read before publishing. Both are whole
  // seconds, hence the comparisons below that allow equality.
  const std::uint64_t before = Publisher::Now();
  ASSERT_TRUE(pub->PublishUplink(up).ok());
  ASSERT_TRUE(pub->PublishAppEvent(app_, "create", std::monostate{}).ok());
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() >= 2;
  }));
  std::lock_guard lock(mu);
  for (const auto& d : got) {
    EXPECT_EQ(d.content_type, "application/json");
    EXPECT_EQ(d.delivery_mode, 2);
    if (d.routing_key == app_ + ".devices.dev1.up") {
      // 12:00:01.5 is cut to the full second: 1596801600 is noon of that day in UTC, plus 1. The
      // half second is dropped, not rounded up.
      EXPECT_EQ(d.timestamp, 1596801601u);
    } else {
      EXPECT_EQ(d.routing_key, app_ + ".events.create");
      EXPECT_GE(d.timestamp, before);
      EXPECT_LE(d.timestamp, Publisher::Now());
    }
  }
}

TEST_F(DefaultClientTest, UnreachableBrokerTenWarningsThenTheError) {
  test::TCPProxy proxy(address_);
  // Cut before the first connect, so every attempt fails. Only the delay is shortened; the ten
  // attempts are the default of Options.
  proxy.Cut();
  Options o;
  o.connect_retry_delay = 10ms;
  DefaultClient client(logs_.logger(), user_, password_, proxy.address(), o);
  Status s = client.Connect();
  ASSERT_FALSE(s.ok());
  // rfind with position 0 tests for a prefix: it is 0 only when the text starts with it.
  EXPECT_EQ(s.error().message().rfind("Could not connect to AMQP server (", 0), 0u)
      << s.error().message();
  std::vector<std::string> attempts;
  for (const auto& e : logs_.Entries()) {
    if (e.message.rfind("Could not connect to AMQP server (", 0) != 0) continue;
    EXPECT_EQ(e.level, log::Level::kWarn);
    EXPECT_NE(e.message.find("reconnect is false..."), std::string::npos) << e.message;
    attempts.push_back(e.message.substr(e.message.find("Retry attempt ")));
  }
  ASSERT_EQ(attempts.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // The comma after the number matters: without it the prefix for attempt 1 would also match
    // attempt 10.
    EXPECT_EQ(attempts[i].rfind(fmt::format("Retry attempt {},", i + 1), 0), 0u) << attempts[i];
  }
}

TEST_F(DefaultClientTest, AfterACutReconnectsReopensTheChannelAndConsumesTheSameQueue) {
  test::TCPProxy proxy(address_);
  Options o;
  o.connect_retry_delay = 50ms;
  auto client = Connected(proxy.address(), o);
  const std::string queue = test::UniqueName("crvtest-downlink-");
  // Durable and not auto-deleted, so the queue and its binding outlive the lost consumer. An
  // auto-deleted queue could vanish with its last consumer, and messages sent meanwhile would be
  // gone.
  auto sub = client->NewSubscriber(exchange_, queue, true, false);
  ASSERT_TRUE(sub->Open().ok());
  std::atomic<int> got{0};
  ASSERT_TRUE(sub->SubscribeAppDownlink(app_, [&](Subscriber&, std::string_view, std::string_view,
                                                  const types::DownlinkMessage&) { ++got; })
                  .ok());

  proxy.Cut();
  auto reconnecting = [&](int attempts) {
    int n = 0;
    for (const auto& e : logs_.Entries()) {
      if (e.message.find("reconnect is true...") != std::string::npos) ++n;
    }
    return n >= attempts;
  };
  // Three attempts show that the thread goes on after a failed reconnect instead of giving up
  // after the first.
  ASSERT_TRUE(test::Eventually([&] { return reconnecting(3); }, 60s));
  EXPECT_FALSE(client->IsConnected());
  // Checks that the attempt number rises over the outage; three lines that each said attempt 1
  // would satisfy the wait above but not this.
  bool counted_on = false;
  for (const auto& e : logs_.Entries()) {
    counted_on =
        counted_on || e.message.find("Retry attempt 3, reconnect is true...") != std::string::npos;
  }
  EXPECT_TRUE(counted_on);
  proxy.Restore();
  ASSERT_TRUE(test::Eventually(
      [&] { return logs_.Count("Reopened channel Subscriber for " + exchange_) == 1; }, 60s));
  EXPECT_EQ(sub->queue(), queue);

  // Publishes past the proxy on a second connection, so the test depends on the first client only
  // for receiving. Should consumption not have started again yet, the message waits in the queue.
  DefaultClient direct(logs_.logger(), user_, password_, address_);
  ASSERT_TRUE(direct.Connect().ok());
  auto pub = direct.NewPublisher(exchange_);
  ASSERT_TRUE(pub->Open().ok());
  types::DownlinkMessage down;
  down.AppID = app_;
  down.DevID = "dev1";
  down.PayloadRaw = {1};
  ASSERT_TRUE(pub->PublishDownlink(down).ok());
  ASSERT_TRUE(test::Eventually([&] { return got.load() == 1; }, 30s));
}

TEST_F(DefaultClientTest, RefusedAndUndecodableDownlinksAreRejectedForGood) {
  auto client = Connected(address_);
  const std::string queue = test::UniqueName("crvtest-downlink-");
  auto pub = client->NewPublisher(exchange_);
  ASSERT_TRUE(pub->Open().ok());
  std::mutex mu;
  std::vector<types::DownlinkMessage> got;
  auto handler = [&](Subscriber&, std::string_view, std::string_view,
                     const types::DownlinkMessage& msg) {
    std::lock_guard lock(mu);
    got.push_back(msg);
  };
  // Sends a raw key and body, which the typed methods could not produce. Waiting for the result
  // also keeps body alive, since PublishAsync holds only a view of it.
  auto publish = [&](const std::string& key, const std::string& body) {
    std::promise<Status> done;
    pub->PublishAsync(key, body, 0, [&](const Status& s) { done.set_value(s); });
    ASSERT_TRUE(done.get_future().get().ok());
  };
  {
    auto sub = client->NewSubscriber(exchange_, queue, true, false);
    ASSERT_TRUE(sub->Open().ok());
    ASSERT_TRUE(sub->SubscribeDownlink(handler).ok());
    const std::string key = app_ + ".devices.dev1.down";
    // Four messages, of which only the last may reach the handler: the first body names another
    // application and device, the second is not JSON, the third has the device id Dev! in its key.
    // The queue keeps their order, so once the fourth has arrived the others have been dealt with.
    publish(key, R"({"app_id":"app2","dev_id":"dev2","port":1,"payload_raw":"AQ=="})");
    publish(key, "not json");
    publish(app_ + ".devices.Dev!.down", R"({"port":1,"payload_raw":"AQ=="})");
    publish(key, R"({"app_id":")" + app_ + R"(","port":2,"payload_raw":"AQ=="})");
    ASSERT_TRUE(test::Eventually([&] {
      std::lock_guard lock(mu);
      return got.size() == 1;
    }));
    EXPECT_EQ(logs_.Count("Refused downlink " + key +
                          ": its body names application app2 and device dev2"),
              1u);
    std::size_t undecodable = 0;
    for (const auto& e : logs_.Entries()) {
      undecodable += e.message.rfind("Could not unmarshal downlink " + key + " (", 0) == 0;
    }
    EXPECT_EQ(undecodable, 1u);
    // Declared after sub and so released before sub is destroyed at the end of the block.
    std::lock_guard lock(mu);
    EXPECT_EQ(got[0].AppID, app_);
    // The accepted body holds no dev_id, so this value comes from the routing key.
    EXPECT_EQ(got[0].DevID, "dev1");
    EXPECT_EQ(got[0].FPort, 2);
  }
  // Anything requeued would come before a later message.
  auto again = client->NewSubscriber(exchange_, queue, true, false);
  ASSERT_TRUE(again->Open().ok());
  ASSERT_TRUE(again->SubscribeDownlink(handler).ok());
  publish(app_ + ".devices.dev9.down", R"({"port":9,"payload_raw":"AQ=="})");
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    // The wait accepts more than two so that a redelivered message ends it as well; the exact
    // count below then fails.
    return got.size() >= 2;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].DevID, "dev9");
}

}  // namespace
}  // namespace crv::amqp
