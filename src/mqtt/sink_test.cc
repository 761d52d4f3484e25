/*
 * Runs the sink against a live broker and counts the results its completion callback receives. The
 * first test compares those results with what subscribers get, then repeats a publication on a
 * client that was never connected. The second holds the link silent, so that the time-out wins
 * over the broker's answer. Counters are atomic because results and messages come on other threads
 * than the test's.
 */
#include "mqtt/sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "mqtt/default_client.h"
#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/services.h"
#include "testing/tcp_proxy.h"
#include "utils/clock/clock.h"

namespace crv::mqtt {
namespace {

namespace types = core::types;
using namespace std::chrono_literals;

TEST(SinkTest, PublishesUplinksWithFieldsAndEventsAndReportsEachResult) {
  const char* address = std::getenv("CRV_MQTT_ADDRESS");
  ASSERT_NE(address, nullptr) << "CRV_MQTT_ADDRESS is not set: run the tests through test.sh";
  test::LogCapture logs;
  utils::timer::Service timers(utils::clock::SystemClock());
  DefaultClient client(logs.logger(), "crvhdl", "", "", {std::string("tcp://") + address});
  ASSERT_TRUE(client.Connect().ok());
  const std::string app = test::UniqueName("app");
  std::atomic<int> uplinks{0}, events{0}, ok{0}, failed{0};
  ASSERT_TRUE(client
                  .SubscribeAppUplink(app, [&](DefaultClient&, std::string_view, std::string_view,
                                               const types::UplinkMessage&) { ++uplinks; })
                  .WaitTimeout(10s));
  ASSERT_TRUE(client
                  .SubscribeAppEvents(app, "create",
                                      [&](DefaultClient&, std::string_view, std::string_view,
                                          std::string_view) { ++events; })
                  .WaitTimeout(10s));
  {
    Sink sink(client, timers, logs.logger(), {},
              [&](const Status& s) { s.ok() ? ++ok : ++failed; });
    auto up = std::make_shared<types::UplinkMessage>();
    up->AppID = app;
    up->DevID = "dev1";
    up->PayloadFields = {{"temperature", 21.5}};
    for (int i = 0; i < 25; ++i) sink.Uplink(up);
    // The empty device ID makes this an application event, which the subscription above counts.
    sink.Event(std::make_shared<types::DeviceEvent>(types::DeviceEvent{app, "", "create", {}}));
    // Each uplink twice: whole and its one field.
    ASSERT_TRUE(test::Eventually([&] { return ok.load() == 51; }, 30s)) << ok.load();
  }
  // A successful result does not show that the subscriber has the message yet, so arrival is
  // awaited separately. The fields go to their own topics and leave the uplink count at 25.
  ASSERT_TRUE(test::Eventually([&] { return uplinks.load() == 25 && events.load() == 1; }, 30s));
  EXPECT_EQ(failed.load(), 0);

  // A client that is not connected: each publication fails and says so.
  DefaultClient down(logs.logger(), "crvhdl", "", "", {std::string("tcp://") + address});
  Sink sink(down, timers, logs.logger(), {}, [&](const Status& s) { s.ok() ? ++ok : ++failed; });
  auto up = std::make_shared<types::UplinkMessage>();
  // No payload fields are set, so a single publication is tried and the failure count stops at 1.
  up->AppID = app;
  sink.Uplink(up);
  ASSERT_TRUE(test::Eventually([&] { return failed.load() == 1; }));
  auto entries = logs.With("Could not publish Uplink");
  ASSERT_EQ(entries.size(), 1u);
  // The protocol comes from the sink's own logger and the application from the uplink, so this
  // checks both layers of fields.
  EXPECT_EQ(entries[0].Field("Protocol"), "MQTT");
  EXPECT_EQ(entries[0].Field("AppID"), app);
}

TEST(SinkTest, APublicationThatDoesNotEndInTimeIsReportedOnce) {
  const char* address = std::getenv("CRV_MQTT_ADDRESS");
  ASSERT_NE(address, nullptr) << "CRV_MQTT_ADDRESS is not set: run the tests through test.sh";
  test::LogCapture logs;
  utils::timer::Service timers(utils::clock::SystemClock());
  test::TCPProxy proxy(address);
  // At QoS 1 a publication ends with the broker's answer, which a silent link holds back.
  Options o;
  o.publish_qos = 1;
  DefaultClient client(logs.logger(), "crvhdl", "", "", {"tcp://" + proxy.address()}, o);
  ASSERT_TRUE(client.Connect().ok());
  std::atomic<int> ok{0}, failed{0};
  Sink::Options so;
  // Shorter than the default of two seconds, to keep the test quick.
  so.timeout = 200ms;
  Sink sink(client, timers, logs.logger(), so, [&](const Status& s) { s.ok() ? ++ok : ++failed; });
  auto ev = std::make_shared<types::DeviceEvent>(
      types::DeviceEvent{test::UniqueName("app"), "dev1", "create", {}});
  // Held before the event is sent, so the broker's answer cannot slip through ahead of the
  // time-out.
  proxy.Hold();
  sink.Event(ev);
  // The warning comes before the result reaches the callback: wait for both.
  ASSERT_TRUE(test::Eventually(
      [&] { return logs.Count("Event publish timeout") == 1 && failed.load() == 1; }, 30s));
  proxy.Restore();
  // The late answer changes nothing; the next publication ends normally.
  sink.Event(ev);
  // Exactly 1: had the late answer to the first event also been reported, the count could reach 2.
  ASSERT_TRUE(test::Eventually([&] { return ok.load() == 1; }, 30s));
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(logs.Count("Event publish timeout"), 1u);
  // A time-out logs its own text, and the losing completion logs nothing.
  EXPECT_EQ(logs.Count("Could not publish Event"), 0u);
}

}  // namespace
}  // namespace crv::mqtt
