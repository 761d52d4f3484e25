/*
 * Runs the schedule on a hand-moved clock, so that deadlines can be hit to the millisecond; the
 * last test alone uses the system clock and several threads. After Sync(T) at a wall time W,
 * counter value T + n stands for W + n µs, and the slot's hand-over falls one second before that.
 * The fixture collects delivered downlinks and log lines, and passes no utilization, so air-time
 * totals play no part.
 */
#include "core/router/gateway/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "utils/errors/errors.h"

namespace crv::core::router::gateway {
namespace {

using namespace std::chrono_literals;
namespace errors = utils::errors;

constexpr std::uint32_t T = 1'000'000'000;

// The clock comes before the timers and the timers before the schedule, since each is built from
// the one before and destroyed in reverse order.
struct Fixture {
  test::ManualClock clock;
  utils::timer::Service timers{clock};
  test::LogCapture logs;
  std::shared_ptr<Schedule> s = Schedule::New(logs.logger(), timers);
  std::mutex mu;
  std::vector<Schedule::Downlink> got;

  void SubscribeAll(const std::string& id = "sub") {
    ASSERT_TRUE(s->Subscribe(id, [this](const Schedule::Downlink& d) {
      std::lock_guard l(mu);
      got.push_back(d);
      return true;
    }));
  }
  std::size_t Got() {
    std::lock_guard l(mu);
    return got.size();
  }
};

api::router::DownlinkMessage Down(std::uint8_t tag) {
  api::router::DownlinkMessage d;
  d.Payload = std::vector<std::uint8_t>{tag};
  return d;
}

TEST(ScheduleTest, TimelineOfDataUplinkOptions) {
  // An uplink with counter T arrives at W: RX1 (T + 1 s) is due at W, RX2 (T + 2 s) at W + 1 s.
  struct Case {
    const char* name;
    std::uint32_t slot;
    std::chrono::milliseconds scheduled_at;
    bool refused;
    std::chrono::milliseconds handed_after;  // from scheduling
  };
  // The deadline is the slot minus 1 s. RX1 has deadline W, so 0.4 s is past it but before the
  // slot, and 1.2 s is past both; RX2 has deadline W + 1 s, which leaves 600 ms at 0.4 s.
  const Case cases[] = {
      {"RX1 0.4 s late goes at once", T + 1'000'000, 400ms, false, 0ms},
      {"RX1 after its slot is refused", T + 1'000'000, 1200ms, true, 0ms},
      {"RX2 is held until its deadline", T + 2'000'000, 400ms, false, 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.SubscribeAll();
    const auto w = f.clock.Wall();
    f.s->Sync(T);
    EXPECT_EQ(f.s->Realtime(T + 1'000'000) - 1s, w);
    const auto opt = f.s->GetOption(c.slot, 1000);
    f.clock.Advance(c.scheduled_at);
    Status st = f.s->ScheduleDownlink(opt.id, Down(1));
    if (c.refused) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(errors::IsNotFound(st.error())) << st.error().message();
      f.clock.Advance(10s);
      EXPECT_EQ(f.Got(), 0u);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    if (c.handed_after > 0ms) {
      // Stops 1 ms short first, to show that the hand-over is not early.
      f.clock.Advance(c.handed_after - 1ms);
      EXPECT_EQ(f.Got(), 0u);
      f.clock.Advance(1ms);
    }
    ASSERT_EQ(f.Got(), 1u);
    EXPECT_EQ(f.logs.Count("Send Downlink"), 1u);
  }
}

TEST(ScheduleTest, CounterBehindTheLastSyncIsTheNextLap) {
  Fixture f;
  const auto w = f.clock.Wall();
  f.s->Sync(T);
  // One microsecond behind the sync is already past, so it moves a whole lap; the value of the
  // sync itself equals now and stays.
  EXPECT_EQ(f.s->Realtime(T - 1), w - 1us + kCounterLap);
  EXPECT_EQ(f.s->Realtime(T), w);
  // A wrapped RX2 slot lies 2 s ahead, not a lap behind.
  f.s->Sync(4'294'000'000u);
  // 4,294,000,000 + 2,000,000 - 2^32 = 1,032,704; the raw moment is W + 2 s minus a lap, and
  // adding the lap gives W + 2 s.
  EXPECT_EQ(f.s->Realtime(1'032'704), w + 2s);
}

TEST(ScheduleTest, SlotPassedAtReservationIsNotHeldALap) {
  Fixture f;
  f.SubscribeAll();
  f.s->Sync(T);
  // The slot lies 1 ms before the sync, so its deadline becomes W - 1.001 s and scheduling at W
  // comes after the slot.
  const auto opt = f.s->GetOption(T - 1000, 100);
  Status st = f.s->ScheduleDownlink(opt.id, Down(1));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::IsNotFound(st.error()));
  // Longer than a lap of about 71.6 minutes, so a slot wrongly moved a lap ahead would have been
  // sent by now.
  f.clock.Advance(72min);
  EXPECT_EQ(f.Got(), 0u);
}

TEST(ScheduleTest, ConflictsOnTheCounterCircle) {
  struct Case {
    const char* name;
    std::uint32_t held, held_len;
    bool scheduled;
    std::uint32_t t, n;
    std::uint64_t want;
  };
  // A held slot of 1000 from 4,294,967,000 ends at 704 after the wrap, so 100 lies inside it and
  // 704 just outside. Where both cross the wrap, the shared part runs from 4,294,967,200 to 104.
  // In the scheduled case, 199 is the last microsecond of [100, 200).
  const Case cases[] = {
      {"touching at the end", 100, 100, false, 200, 50, 0},
      {"touching at the start", 100, 100, false, 0, 100, 0},
      {"inside a reservation", 100, 100, false, 150, 10, 1},
      {"around a reservation", 100, 100, false, 50, 200, 1},
      {"a scheduled downlink", 100, 100, true, 199, 1, 100},
      {"new slot crosses the wrap", 4'294'967'100u, 100, false, 4'294'967'000u, 1000, 1},
      {"held slot crosses the wrap", 4'294'967'000u, 1000, false, 100, 10, 1},
      {"after a wrapped slot", 4'294'967'000u, 1000, false, 704, 10, 0},
      {"both cross the wrap", 4'294'967'200u, 500, false, 4'294'967'000u, 400, 1},
      {"far apart", 100, 100, false, 2'000'000'100u, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // For a held value of 100 the subtraction wraps; the raw moment is then a lap too early, and
    // the lap GetOption adds brings it back to 10 s ahead.
    f.s->Sync(c.held - 10'000'000);  // the held slot lies 10 s ahead
    const auto held = f.s->GetOption(c.held, c.held_len);
    if (c.scheduled) {
      ASSERT_TRUE(f.s->ScheduleDownlink(held.id, Down(1)).ok());
    }
    // Asked before GetOption, which adds a slot of its own that a later count would include.
    EXPECT_EQ(f.s->Conflicts(c.t, c.n), c.want);
    EXPECT_EQ(f.s->GetOption(c.t, c.n).conflicts, c.want);
  }
}

TEST(ScheduleTest, BusySubscriberMissesTheDownlinkAndTheOtherGetsIt) {
  Fixture f;
  f.SubscribeAll("ready");
  ASSERT_TRUE(f.s->Subscribe("busy", [](const Schedule::Downlink&) { return false; }));
  f.s->Sync(T);
  const auto opt = f.s->GetOption(T + 1'000'000, 1000);
  // The deadline is exactly now, so the hand-over runs inside this call and no clock step is
  // needed.
  ASSERT_TRUE(f.s->ScheduleDownlink(opt.id, Down(1)).ok());
  EXPECT_EQ(f.Got(), 1u);
  const auto missed = f.logs.With("Could not send downlink message");
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].Field("SubscriptionID"), "busy");
}

TEST(ScheduleTest, SubscriptionsAndStop) {
  Fixture f;
  EXPECT_FALSE(f.s->IsActive());
  f.SubscribeAll("a");
  EXPECT_FALSE(f.s->Subscribe("a", [](const Schedule::Downlink&) { return true; }));
  f.SubscribeAll("b");
  f.s->Stop("nobody");
  EXPECT_TRUE(f.s->IsActive());
  f.s->Stop("a");
  EXPECT_TRUE(f.s->IsActive());
  f.s->Stop("b");
  EXPECT_FALSE(f.s->IsActive());
  // A hand-over now finds nobody: a late one says so, a held one goes silently.
  f.s->Sync(T);
  // Due now, so it is handed over inside the scheduling call; the slot one second further on waits
  // for a timer.
  const auto late = f.s->GetOption(T + 1'000'000, 1000);
  ASSERT_TRUE(f.s->ScheduleDownlink(late.id, Down(1)).ok());
  EXPECT_EQ(f.logs.Count("Unable to send Downlink"), 1u);
  const auto held = f.s->GetOption(T + 2'000'000, 1000);
  ASSERT_TRUE(f.s->ScheduleDownlink(held.id, Down(2)).ok());
  f.clock.Advance(2s);
  EXPECT_EQ(f.logs.Count("Unable to send Downlink"), 1u);
  EXPECT_EQ(f.Got(), 0u);
}

TEST(ScheduleTest, EachSlotIsHandedOverOnce) {
  Fixture f;
  f.SubscribeAll();
  f.s->Sync(T);
  const auto opt = f.s->GetOption(T + 2'000'000, 1000);
  ASSERT_TRUE(f.s->ScheduleDownlink(opt.id, Down(1)).ok());
  ASSERT_TRUE(f.s->ScheduleDownlink(opt.id, Down(2)).ok());  // replaces the first
  // The one timer, set by the first call, is due here and finds the second payload.
  f.clock.Advance(1s);
  ASSERT_EQ(f.Got(), 1u);
  EXPECT_EQ(f.got[0]->Payload, std::vector<std::uint8_t>{2});
  Status again = f.s->ScheduleDownlink(opt.id, Down(3));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().root().type(), errors::Type::kAlreadyExists);
  f.clock.Advance(10s);
  EXPECT_EQ(f.Got(), 1u);
}

TEST(ScheduleTest, CleanupDropsSlotsTwoSecondsAfterTheirDeadline) {
  Fixture f;
  f.s->Sync(T);
  const auto opt = f.s->GetOption(T + 2'000'000, 1000);  // due at W + 1 s
  // Exactly the deadline + 2 s, which the strict comparison in Cleanup still keeps; 1 ms more
  // drops it.
  f.clock.Advance(3s);
  f.s->Cleanup();
  EXPECT_EQ(f.s->size(), 1u);
  f.clock.Advance(1ms);
  f.s->Cleanup();
  EXPECT_EQ(f.s->size(), 0u);
  Status st = f.s->ScheduleDownlink(opt.id, Down(1));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::IsNotFound(st.error()));
  EXPECT_TRUE(errors::IsNotFound(f.s->ScheduleDownlink("never", Down(1)).error()));
}

TEST(ScheduleTest, AfterACleanupConflictsCountTheSlotsThatStayedWithTheirOwnDownlinks) {
  Fixture f;
  f.s->Sync(T);
  const auto gone = f.s->GetOption(T + 2'000'000, 1000);  // due at W + 1 s
  // Deadlines at W + 9 s and W + 19 s outlast the cleanup at W + 3.001 s, so only the first slot
  // is removed.
  const auto a = f.s->GetOption(T + 10'000'000, 1000);
  const auto b = f.s->GetOption(T + 20'000'000, 1000);
  ASSERT_TRUE(f.s->ScheduleDownlink(b.id, Down(1)).ok());
  f.clock.Advance(3s + 1ms);
  f.s->Cleanup();
  ASSERT_EQ(f.s->size(), 2u);
  EXPECT_EQ(f.s->Conflicts(T + 2'000'000, 1000), 0u);
  EXPECT_EQ(f.s->Conflicts(T + 10'000'000, 1000), 1u);
  EXPECT_EQ(f.s->Conflicts(T + 20'000'000, 1000), 100u);
  // A downlink on a slot that stayed weighs on that slot, not on another.
  ASSERT_TRUE(f.s->ScheduleDownlink(a.id, Down(2)).ok());
  EXPECT_EQ(f.s->Conflicts(T + 10'000'000, 1000), 100u);
  EXPECT_EQ(f.s->Conflicts(T + 20'000'000, 1000), 100u);
  // From the start of the first remaining slot, 10,000,001 µs reach just the first microsecond of
  // the second: 100 + 100.
  EXPECT_EQ(f.s->Conflicts(T + 10'000'000, 10'000'001), 200u);
  EXPECT_TRUE(errors::IsNotFound(f.s->ScheduleDownlink(gone.id, Down(3)).error()));
}

TEST(ScheduleTest, ScheduledDownlinkTakesItsAirTimeAsLength) {
  Fixture f;
  f.s->Sync(T);
  // Reserved with 1 µs, so the longer overlap below can come only from the computed air time.
  const auto opt = f.s->GetOption(T + 2'000'000, 1);
  api::router::DownlinkMessage d = Down(1);
  d.Payload = std::vector<std::uint8_t>(20);
  auto& lw = d.ProtocolConfiguration.MutableLoRaWAN();
  lw.Modulation = api::protocol::lorawan::Modulation::FSK;
  lw.BitRate = 50000;  // (20 + 11) * 8 / 50000 s = 4960 µs
  ASSERT_TRUE(f.s->ScheduleDownlink(opt.id, d).ok());
  // The slot now covers 4960 µs from its start: offset 4959 is its last microsecond and 4960 the
  // first one free.
  EXPECT_EQ(f.s->Conflicts(T + 2'000'000 + 4959, 1), 100u);
  EXPECT_EQ(f.s->Conflicts(T + 2'000'000 + 4960, 1), 0u);
}

TEST(ScheduleTest, RacingSchedulersOnTheRealClockHandEachSlotOverOnce) {
  utils::timer::Service timers(utils::clock::SystemClock());
  auto s = Schedule::New(log::Noop(), timers);
  std::mutex mu;
  std::map<std::vector<std::uint8_t>, int> seen;
  ASSERT_TRUE(s->Subscribe("sub", [&](const Schedule::Downlink& d) {
    std::lock_guard l(mu);
    // Payloads are {thread, index}, so each slot has its own key and a count above 1 means a
    // second hand-over.
    ++seen[*d->Payload];
    return true;
  }));
  s->Sync(T);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Slots 1.05 s ahead: due 50 ms from now, some while others still schedule.
        const auto opt = s->GetOption(T + 1'050'000 + static_cast<std::uint32_t>(i), 1);
        auto d = Down(static_cast<std::uint8_t>(t));
        d.Payload->push_back(static_cast<std::uint8_t>(i));
        (void)s->ScheduleDownlink(opt.id, d);
        (void)s->ScheduleDownlink(opt.id, d);  // a replacement or a refusal, never a second send
        s->Cleanup();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 * 25 = 100 keys are expected; timers run on the real clock here, so the test polls for the
  // hand-overs rather than advancing time.
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard l(mu);
    return seen.size() == kThreads * kEach;
  }));
  std::lock_guard l(mu);
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace crv::core::router::gateway
