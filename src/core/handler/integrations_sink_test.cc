#include "core/handler/integrations_sink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/eventually.h"
#include "utils/clock/clock.h"

namespace crv::core::handler {
namespace {

using namespace std::chrono_literals;

// A publisher queue that notes what it got and, while held, keeps its caller waiting.
struct Target : types::PublicationSink {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::vector<types::Publication> got;

  void Put(types::Publication p) override {
    std::unique_lock lock(mu);
    got.push_back(std::move(p));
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

TEST(IntegrationSinkTest, FeedsThePublishersInOrderWithTheJSONWrittenOnce) {
  Target mqtt, amqp;
  mqtt.Hold(true);
  auto sink = std::make_shared<IntegrationSink>(std::vector<types::PublicationSink*>{&mqtt, &amqp});
  utils::timer::Service timers(utils::clock::SystemClock());
  FanOut fan(timers, {sink});
  fan.Start();
  types::UplinkMessage up;
  up.AppID = "app1";
  up.DevID = "dev1";
  up.PayloadRaw = {1, 2};
  fan.PublishUplink(up, nullptr);
  ASSERT_TRUE(test::Eventually([&] { return mqtt.Got().size() == 1; }));
  // While the first publisher is full the second gets nothing.
  EXPECT_TRUE(amqp.Got().empty());
  mqtt.Hold(false);
  ASSERT_TRUE(test::Eventually([&] { return amqp.Got().size() == 1; }));
  const auto m = mqtt.Got()[0], a = amqp.Got()[0];
  ASSERT_TRUE(m.uplink && m.json);
  EXPECT_EQ(*m.uplink, up);
  EXPECT_EQ(*m.json, types::MarshalJSON(up));
  EXPECT_EQ(m.json, a.json);  // the same bytes, not a copy
  EXPECT_EQ(m.uplink, a.uplink);

  fan.EmitEvent(log::Noop(), {"app1", "", "create", std::monostate{}});
  ASSERT_TRUE(test::Eventually([&] { return amqp.Got().size() == 2; }));
  EXPECT_EQ(mqtt.Got()[1].event->Event, "create");
  fan.Close();
  sink->Close();
}

TEST(IntegrationSinkTest, CloseForwardsWhatIsLeft) {
  Target mqtt;
  mqtt.Hold(true);
  auto sink = std::make_shared<IntegrationSink>(std::vector<types::PublicationSink*>{&mqtt});
  types::UplinkMessage up;
  up.AppID = "app1";
  for (int i = 0; i < 3; ++i) {
    up.FCnt = i;
    sink->Uplinks().Put(up, nullptr);
  }
  ASSERT_TRUE(test::Eventually([&] { return mqtt.Got().size() == 1; }));
  std::thread closer([&] { sink->Close(); });
  mqtt.Hold(false);
  closer.join();
  auto got = mqtt.Got();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].uplink->FCnt, i);
}

}  // namespace
}  // namespace crv::core::handler
