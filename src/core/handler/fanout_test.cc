/*
 * Exercises the fan-out with bare sinks that the tests empty by hand, so each test decides when a
 * sink is full and when room returns. A sink takes ten uplinks, the strand can hold one more that
 * waits for room, and publishers beyond that stay unanswered. In the single-threaded tests the
 * effect on uplinks is read straight after the call that caused it, because the hand-over
 * completes its callbacks inside that call. Dropped events and the racing publishers are polled
 * for instead.
 */
#include "core/handler/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "utils/clock/clock.h"

namespace crv::core::handler {
namespace {

types::UplinkMessage Up(std::uint32_t fcnt) {
  types::UplinkMessage up;
  up.AppID = "app";
  up.DevID = "dev";
  up.FCnt = fcnt;
  return up;
}

types::DeviceEvent Event(std::string name) {
  return {"app", "dev", std::move(name), types::ErrorEventData{"x"}};
}

// What a sink holds now, taken off it.
std::vector<std::uint32_t> Drain(Sink& s) {
  std::vector<std::uint32_t> got;
  // A put waiting on a full queue moves in as an item leaves, so both counts must reach zero
  // before the sink is empty. The lambda relies on this condition: with an item there, Take
  // answers at once and m holds a value.
  while (s.Uplinks().size() > 0 || s.Uplinks().waiting_puts() > 0) {
    s.Uplinks().Take([&](std::optional<types::UplinkMessage> m) { got.push_back(m->FCnt); });
  }
  return got;
}

using rpc::server::testing::ThreadCount;

struct FanOutTest : ::testing::Test {
  // A fixture member, so it outlives the FanOut that a test creates in its body.
  utils::timer::Service timers{utils::clock::SystemClock()};
  test::LogCapture logs;
};

TEST_F(FanOutTest, WithoutSinksEverythingIsTakenAndDropped) {
  FanOut fan(timers, {});
  fan.Start();
  int taken = 0;
  for (std::uint32_t i = 0; i < 100; ++i) {
    // A plain int is enough for the count, since the callback has run by the time PublishUplink
    // returns.
    fan.PublishUplink(Up(i), [&](bool ok) { taken += ok ? 1 : 0; });
    fan.EmitEvent(logs.logger(), Event("up/errors"));
  }
  EXPECT_EQ(taken, 100);  // none waited
  fan.Close();
  EXPECT_EQ(logs.Count("Could not emit \"up/errors\" event"), 0u);
}

TEST_F(FanOutTest, AFullFirstSinkHoldsTheSecond) {
  auto mqtt = std::make_shared<Sink>(), amqp = std::make_shared<Sink>();
  FanOut fan(timers, {mqtt, amqp});
  fan.Start();
  // 0 stands for unanswered, 1 for taken up and -1 for closed first.
  std::vector<int> taken(12, 0);
  for (std::uint32_t i = 0; i < 12; ++i) {
    fan.PublishUplink(Up(i), [&, i](bool ok) { taken[i] = ok ? 1 : -1; });
  }
  // The first sink holds 10 and waits to take the 11th; the second never got ahead of it.
  std::vector<std::uint32_t> second = Drain(*amqp);
  EXPECT_EQ(second, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(mqtt->Uplinks().size(), 10u);
  EXPECT_EQ(taken[10], 1);
  EXPECT_EQ(taken[11], 0);  // its publisher still waits

  // One free place sets off a chain: 10 enters the first sink and then the second, and the strand
  // comes back for 11, answers its publisher and waits again behind 1 to 10.
  mqtt->Uplinks().Take([](auto m) { EXPECT_EQ(m->FCnt, 0u); });
  EXPECT_EQ(Drain(*amqp), (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(taken[11], 1);

  fan.Close();  // the 11th, waiting on the first sink, goes with it
  EXPECT_EQ(Drain(*mqtt), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(FanOutTest, AnEventTheStrandCannotTakeIsDroppedWithItsName) {
  auto sink = std::make_shared<Sink>();
  FanOut fan(timers, {sink});
  fan.Start();
  // An event while the strand is free goes through.
  fan.EmitEvent(logs.logger(), Event("activations"));
  ASSERT_EQ(sink->Events().size(), 1u);
  // A null callback is accepted when the publisher does not need the answer.
  for (std::uint32_t i = 0; i < 11; ++i) fan.PublishUplink(Up(i), nullptr);  // the 11th holds it

  fan.EmitEvent(logs.logger(), Event("down/errors"));
  ASSERT_TRUE(test::Eventually([&] { return logs.Count("Could not emit \"down/errors\" event"); }));
  EXPECT_EQ(logs.With("Could not emit \"down/errors\" event")[0].level, log::Level::kWarn);

  // Freed, the strand finds no trace of it.
  EXPECT_EQ(Drain(*sink).size(), 11u);
  std::vector<std::string> events;
  while (sink->Events().size() > 0) {
    sink->Events().Take([&](auto e) { events.push_back(e->Event); });
  }
  EXPECT_EQ(events, std::vector<std::string>{"activations"});
  EXPECT_EQ(logs.Count("Could not emit \"activations\" event"), 0u);
}

TEST_F(FanOutTest, RacingPublishersReachEverySinkOnceInOneOrder) {
  auto mqtt = std::make_shared<Sink>(), amqp = std::make_shared<Sink>();
  FanOut fan(timers, {mqtt, amqp});
  fan.Start();
  constexpr int kThreads = 4, kEach = 2000;
  // Each sink's reader takes again from its callbacks, as a publisher does.
  struct Reader {
    Sink* sink = nullptr;
    std::vector<std::uint32_t> got;
    // Atomic because the test thread polls it while the callbacks count on publisher threads.
    std::atomic<int> count{0};
    void Up() {
      sink->Uplinks().Take([this](std::optional<types::UplinkMessage> m) {
        // An empty value means the queue has closed; not taking again ends the chain.
        if (!m) return;
        got.push_back(m->FCnt);
        ++count;
        Up();
      });
    }
    void Events() {
      sink->Events().Take([this](auto e) {
        if (e) Events();
      });
    }
  };
  Reader first, second;
  first.sink = mqtt.get();
  second.sink = amqp.get();
  for (Reader* r : {&first, &second}) {
    r->Up();
    r->Events();
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kThreads; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // The callback writes to this local by reference, so the thread has to spin until it is
        // answered before the variable goes out of scope.
        std::atomic<bool> taken{false};
        // The ids do not overlap: thread 1 sends 2000 to 3999, and all four together cover 0 to
        // 7999 once.
        fan.PublishUplink(Up(static_cast<std::uint32_t>(p * kEach + i)), [&](bool) { taken = true; });
        fan.EmitEvent(logs.logger(), Event("up/errors"));
        while (!taken) std::this_thread::yield();
      }
    });
  }
  for (auto& t : publishers) t.join();
  // The second sink is served last, so once it has all 8000 the first sink has been given them
  // too.
  ASSERT_TRUE(test::Eventually([&] { return second.count == kThreads * kEach; }));
  fan.Close();
  // Compared before sorting, as both sinks must see the same order. The sorted list then shows
  // that no id was lost or doubled.
  EXPECT_EQ(first.got, second.got);
  std::sort(first.got.begin(), first.got.end());
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(first.got[i], static_cast<std::uint32_t>(i));
  fan.Close();
}

TEST_F(FanOutTest, AStalledSinkParksPublishersWithoutThreads) {
  auto sink = std::make_shared<Sink>();
  const int before = ThreadCount();
  // Declared outside the block because the destructor of fan still runs callbacks that count here.
  std::atomic<int> answered{0};
  {
    FanOut fan(timers, {sink});
    fan.Start();
    for (std::uint32_t i = 0; i < 10'000; ++i) {
      fan.PublishUplink(Up(i), [&](bool) { ++answered; });
    }
    EXPECT_LE(ThreadCount(), before);
    EXPECT_EQ(answered.load(), 11);  // ten in the sink, one waiting on it
    EXPECT_EQ(sink->Uplinks().size(), 10u);
  }
  // Closing answers every parked publisher.
  EXPECT_EQ(answered.load(), 10'000);
}

}  // namespace
}  // namespace crv::core::handler
