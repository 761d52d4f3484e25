/*
 * Runs the sink against a live broker, with a subscriber on the same exchange to see what arrives.
 * The first half counts successful results and deliveries; the second disconnects the client and
 * checks that a failed publication reaches both the completion and the log.
 */
#include "amqp/sink.h"

#include <gtest/gtest.h>

#include <atomic>

#include "amqp/default_client.h"
#include "amqp/publisher.h"
#include "amqp/subscriber.h"
#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/services.h"

namespace crv::amqp {
namespace {

namespace types = core::types;
using namespace std::chrono_literals;

TEST(SinkTest, PublishesUplinksAndEventsAndReportsEveryResultBeforeClosing) {
  const std::string address = test::ServiceEnv("CRV_AMQP_ADDRESS");
  ASSERT_FALSE(address.empty()) << "CRV_AMQP_ADDRESS is not set: run the tests through test.sh";
  test::LogCapture logs;
  DefaultClient client(logs.logger(), test::ServiceEnv("CRV_SERVICES_USER"),
                       test::ServiceEnv("CRV_SERVICES_PASSWORD"), address);
  ASSERT_TRUE(client.Connect().ok());
  const std::string exchange = test::UniqueName("crvtest."), app = test::UniqueName("app");
  ASSERT_TRUE(client.EnsureExchange(exchange).ok());
  // The flags make the queue non-durable and auto-deleted, and its name is left to the broker.
  auto sub = client.NewSubscriber(exchange, "", false, true);
  ASSERT_TRUE(sub->Open().ok());
  // Atomic because the handlers and the completion run on other threads than the test.
  std::atomic<int> uplinks{0}, events{0}, ok{0}, failed{0};
  ASSERT_TRUE(sub->SubscribeAppUplink(app, [&](Subscriber&, std::string_view, std::string_view,
                                               const types::UplinkMessage&) { ++uplinks; })
                  .ok());
  ASSERT_TRUE(sub->SubscribeDeviceEvents(app, "dev1", "",
                                         [&](Subscriber&, std::string_view, std::string_view,
                                             std::string_view, std::string_view) { ++events; })
                  .ok());
  auto pub = client.NewPublisher(exchange);
  ASSERT_TRUE(pub->Open().ok());
  {
    // The sink's destructor at the end of this block waits for the results, so ok can be read
    // right after it.
    Sink sink(*pub, logs.logger(), {}, [&](const Status& s) { s.ok() ? ++ok : ++failed; });
    auto up = std::make_shared<types::UplinkMessage>();
    up->AppID = app;
    up->DevID = "dev1";
    for (int i = 0; i < 25; ++i) sink.Uplink(up);
    sink.Event(std::make_shared<types::DeviceEvent>(
        types::DeviceEvent{app, "dev1", "down/sent", types::ErrorEventData{}}));
  }
  // 25 uplinks and one event.
  EXPECT_EQ(ok.load(), 26);
  // A publication's result does not mean that the subscriber has handled it, so deliveries are
  // polled for.
  ASSERT_TRUE(test::Eventually([&] { return uplinks.load() == 25 && events.load() == 1; }, 30s));

  // After Disconnect every publication fails and says so.
  client.Disconnect();
  Sink sink(*pub, logs.logger(), {}, [&](const Status& s) { s.ok() ? ++ok : ++failed; });
  // An empty device ID selects the application event path, and with it the warning text looked for
  // below.
  sink.Event(std::make_shared<types::DeviceEvent>(types::DeviceEvent{app, "", "create", {}}));
  sink.Close();
  EXPECT_EQ(failed.load(), 1);
  auto entries = logs.With("Could not publish App Event");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Field("Protocol"), "AMQP");
}

}  // namespace
}  // namespace crv::amqp
