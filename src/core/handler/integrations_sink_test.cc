/*
 * Drives the sink with a publisher that can block, to show how a stall spreads through the fan-out
 * and what Close still delivers. Target records a publication before it waits, so a held one
 * already counts the item it is stuck on. The first test puts two sinks behind one fan-out; the
 * second fills a sink directly and closes it.
 */
#include "core/handler/integrations_sink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/eventually.h"
#include "utils/clock/clock.h"

namespace crv::core::handler {
namespace {

using namespace std::chrono_literals;

// A publisher that notes what it got and, while held, keeps its caller waiting.
struct Target : types::PublicationSink {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::vector<types::Publication> got;

  void Publish(const types::Publication& p) override {
    std::unique_lock lock(mu);
    got.push_back(p);
    cv.wait(lock, [&] { return !held; });
  }
  void Hold(bool h) {
    std::lock_guard lock(mu);
    held = h;
    cv.notify_all();
  }
  std::vector<types::Publication> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(IntegrationSinkTest, APublisherHeldUpStopsTheOtherOnlyOnceItsSinkIsFull) {
  Target mqtt, amqp;
  // Held before its sink exists, so that the very first uplink blocks the sink's thread.
  mqtt.Hold(true);
  auto mqtt_sink = std::make_shared<IntegrationSink>(mqtt);
  auto amqp_sink = std::make_shared<IntegrationSink>(amqp);
  utils::timer::Service timers(utils::clock::SystemClock());
  FanOut fan(timers, {mqtt_sink, amqp_sink});
  fan.Start();
  // One in the held publisher, kSinkBufferSize waiting in its sink, one waiting in the fan-out.
  const int n = static_cast<int>(kSinkBufferSize) + 2;
  types::UplinkMessage up;
  up.AppID = "app1";
  up.DevID = "dev1";
  for (int i = 0; i < n; ++i) {
    up.FCnt = static_cast<std::uint32_t>(i);
    fan.PublishUplink(up, nullptr);
  }
  ASSERT_TRUE(test::Eventually([&] { return amqp.Got().size() == kSinkBufferSize + 1; }));
  // The count above is also passed on the way to a higher one; the pause gives an uplink too many
  // time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(amqp.Got().size(), kSinkBufferSize + 1);
  EXPECT_EQ(mqtt.Got().size(), 1u);

  mqtt.Hold(false);
  fan.PutEvent({"app1", "", "create", std::monostate{}}, nullptr);
  for (Target* t : {&mqtt, &amqp}) {
    ASSERT_TRUE(
        test::Eventually([&] { return t->Got().size() == static_cast<std::size_t>(n) + 1; }));
    // Uplinks keep their order; an event, on a queue of its own, may pass them.
    std::vector<std::uint32_t> counters;
    int events = 0;
    for (const types::Publication& p : t->Got()) {
      if (p.uplink) counters.push_back(p.uplink->FCnt);
      if (p.event && p.event->Event == "create") ++events;
    }
    ASSERT_EQ(counters.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(counters[i], static_cast<std::uint32_t>(i));
    EXPECT_EQ(events, 1);
  }
  fan.Close();
  mqtt_sink->Close();
  amqp_sink->Close();
}

TEST(IntegrationSinkTest, ClosePublishesWhatIsLeft) {
  Target mqtt;
  mqtt.Hold(true);
  auto sink = std::make_shared<IntegrationSink>(mqtt);
  types::UplinkMessage up;
  up.AppID = "app1";
  for (int i = 0; i < 3; ++i) {
    up.FCnt = i;
    sink->Uplinks().Put(up, nullptr);
  }
  // The thread is now blocked in Publish with two uplinks still to come. Close and Hold(false)
  // then race, and either order must yield all three.
  ASSERT_TRUE(test::Eventually([&] { return mqtt.Got().size() == 1; }));
  // Close joins the sink's thread, which cannot end while the publisher is held, so it needs a
  // thread of its own here.
  std::thread closer([&] { sink->Close(); });
  mqtt.Hold(false);
  closer.join();
  auto got = mqtt.Got();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].uplink->FCnt, i);
}

}  // namespace
}  // namespace crv::core::handler
