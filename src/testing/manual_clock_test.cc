#include "testing/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crv::test {
namespace {

using namespace std::chrono_literals;
using utils::clock::SteadyTime;

// A timer list as a timer service keeps one: what is due fires when the clock says it moved.
class Timers : public utils::clock::Watcher {
 public:
  explicit Timers(ManualClock& clock) : clock_(clock) { clock_.Watch(*this); }
  ~Timers() override { clock_.Unwatch(*this); }

  void At(std::chrono::nanoseconds after, std::string name, std::function<void()> then = {}) {
    due_.emplace(clock_.Now() + after, Timer{std::move(name), std::move(then)});
  }
  SteadyTime NextDue() const override {
    return due_.empty() ? SteadyTime::max() : due_.begin()->first;
  }
  void Moved(SteadyTime now) override {
    ++moves;
    while (!due_.empty() && due_.begin()->first <= now) {
      auto timer = std::move(due_.begin()->second);
      const SteadyTime due = due_.begin()->first;
      due_.erase(due_.begin());
      // Fired at the time it was due, not at the end of the move.
      fired.push_back(timer.name + "@" +
                      std::to_string((clock_.Now() - ManualClock::kSteadyStart) / 1ms) +
                      (clock_.Now() == due ? "" : " late"));
      if (timer.then) timer.then();
    }
  }

  std::vector<std::string> fired;
  int moves = 0;

 private:
  struct Timer {
    std::string name;
    std::function<void()> then;
  };
  ManualClock& clock_;
  std::multimap<SteadyTime, Timer> due_;
};

TEST(ManualClock, BothTimesMoveTogetherAndOnlyWhenTold) {
  ManualClock c;
  EXPECT_EQ(c.Now(), ManualClock::kSteadyStart);
  EXPECT_EQ(c.Wall(), ManualClock::kWallStart);
  c.Advance(1500ms);
  EXPECT_EQ(c.Now(), ManualClock::kSteadyStart + 1500ms);
  EXPECT_EQ(c.Wall(), ManualClock::kWallStart + 1500ms);
  // Setting the host's clock back leaves steady time alone; later moves carry both on.
  c.SetWall(ManualClock::kWallStart - 24h);
  EXPECT_EQ(c.Now(), ManualClock::kSteadyStart + 1500ms);
  c.Advance(1s);
  EXPECT_EQ(c.Wall(), ManualClock::kWallStart - 24h + 1s);
  EXPECT_THROW(c.Advance(-1ns), std::invalid_argument);
  EXPECT_EQ(c.Now(), ManualClock::kSteadyStart + 2500ms);

  ManualClock epoch{utils::clock::WallTime()};
  EXPECT_EQ(epoch.Wall().time_since_epoch(), 0ns);
}

TEST(ManualClock, AMoveStopsAtEachDueTimeInOrder) {
  ManualClock c;
  Timers t(c);
  t.At(3s, "c");
  t.At(1s, "a");
  t.At(1s, "b");
  t.At(7s, "d");
  // A timer set by a timer that fires within the same move fires in it, at its own time.
  t.At(2s, "set", [&] { t.At(500ms, "child"); });
  // A timer may move the clock itself; the outer move goes on from there.
  t.At(4s, "move", [&] { c.Advance(500ms); });
  t.At(4200ms, "inner");
  c.Advance(5s);
  EXPECT_EQ(t.fired, (std::vector<std::string>{"a@1000", "b@1000", "set@2000", "child@2500",
                                               "c@3000", "move@4000", "inner@4200"}));
  EXPECT_EQ(c.Now(), ManualClock::kSteadyStart + 5s);
  t.fired.clear();
  c.Advance(0s);  // nothing is due at 5 s
  EXPECT_TRUE(t.fired.empty());
  c.Advance(10s);
  EXPECT_EQ(t.fired, (std::vector<std::string>{"d@7000"}));
}

TEST(ManualClock, UnwatchedWatchersHearNothingMore) {
  ManualClock c;
  Timers kept(c);
  std::optional<Timers> gone(std::in_place, c);
  // One watcher unwatches another in the middle of a move.
  kept.At(1s, "drop", [&] { gone.reset(); });
  gone->At(2s, "never");
  c.Advance(3s);
  EXPECT_EQ(kept.fired, (std::vector<std::string>{"drop@1000"}));
  const int moves = kept.moves;
  c.Advance(1s);
  EXPECT_EQ(kept.moves, moves + 1);
  // A clock that runs by itself takes no watchers.
  EXPECT_FALSE(utils::clock::SystemClock().Watch(kept));
}

TEST(ManualClock, ConcurrentMovesAddUpAndReadingsNeverGoBack) {
  // Real threads: two movers, readers checking that steady time never goes back and that wall
  // time keeps its distance, and a watcher joining and leaving meanwhile.
  ManualClock c;
  constexpr int kMoves = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> heard{0};
  struct Counter : utils::clock::Watcher {
    std::atomic<int>* heard;
    SteadyTime NextDue() const override { return SteadyTime::max(); }
    void Moved(SteadyTime) override { ++*heard; }
  } counter;
  counter.heard = &heard;
  std::vector<std::thread> threads;
  for (int m = 0; m < 2; ++m) {
    threads.emplace_back([&] {
      for (int i = 0; i < kMoves; ++i) c.Advance(1ms);
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      SteadyTime last = c.Now();
      while (!done) {
        const SteadyTime now = c.Now();
        EXPECT_GE(now, last);
        last = now;
        EXPECT_GE(c.Wall() - ManualClock::kWallStart, now - ManualClock::kSteadyStart);
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      c.Watch(counter);
      c.Unwatch(counter);
    }
  });
  threads[0].join();
  threads[1].join();
  done = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(c.Now(), ManualClock::kSteadyStart + 2 * kMoves * 1ms);
  EXPECT_EQ(c.Wall(), ManualClock::kWallStart + 2 * kMoves * 1ms);
  const int after = heard;
  c.Advance(1ms);
  EXPECT_EQ(heard, after);  // unwatched for good
}

}  // namespace
}  // namespace crv::test
