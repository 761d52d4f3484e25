/*
 * Checks the timer service on a clock that runs by itself and on one that moves only when told.
 * The scenarios that must hold on both live in helper functions, which take the clock or service
 * and a function that lets time pass: a sleep or a poll on the real clock, an Advance on the
 * manual one. Real-clock callbacks run on the service's thread, so results are shared through
 * atomics or mutexes and awaited with Eventually. Manual-clock callbacks have finished when
 * Advance returns, so their results can be checked straight after it.
 */
#include "utils/timer/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"

namespace crv::utils::timer {
namespace {

using namespace std::chrono_literals;

using ::crv::test::Eventually;

// What ran, in order, from whatever thread.
struct Log {
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare it without the lock while callbacks go on adding.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return entries;
  }
};

TEST(TimerTest, RealClockFiresInDueOrderOnOneThread) {
  Service timers(clock::SystemClock());
  Log log;
  std::mutex mu;
  std::vector<std::thread::id> threads;
  const auto add = [&](std::string name) {
    // The name is captured by value because the parameter is gone once add returns, long before
    // the timer fires.
    return [&, name] {
      log.Add(name);
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    };
  };
  // Set out of due order, with the earliest last, so that firing in the order of setting would
  // fail the check.
  timers.After(60ms, add("c"));
  timers.After(20ms, add("a"));
  timers.After(40ms, add("b"));
  timers.After(0ms, add("now"));
  ASSERT_TRUE(Eventually([&] { return log.Get().size() == 4; }));
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"now", "a", "b", "c"}));
  std::lock_guard lock(mu);
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

// Many threads race their cancels against the firing: each timer either ran or was cancelled
// with true, never both and never neither.
void CancelRace(clock::Clock& clock, const std::function<void()>& move_clock,
                std::chrono::nanoseconds max_delay) {
  Service timers(clock);
  constexpr int kThreads = 8, kPerThread = 300;
  struct Outcome {
    std::atomic<int> ran{0};
    std::atomic<bool> cancelled{false};
    clock::SteadyTime due;
  };
  // Sized once and never grown: callbacks keep references to the elements, and atomics could not
  // be moved to new storage.
  std::vector<Outcome> outcomes(kThreads * kPerThread);
  std::atomic<int> early{0};
  std::atomic<bool> stop{false};
  // On the manual clock the callbacks run on this thread, in parallel with the cancels below.
  std::thread mover([&] {
    while (!stop.load()) move_clock();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same delays and cancel choices in each run; only the
      // interleaving differs.
      std::mt19937 rng(t);
      std::uniform_int_distribution<std::int64_t> delay(0, max_delay.count());
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread has its own block of slots: thread 2 at i = 5 uses 2 * 300 + 5 = 605.
        Outcome& o = outcomes[t * kPerThread + i];
        const auto d = std::chrono::nanoseconds(delay(rng));
        // Written before After, so the callback can read it without a lock. The clock is read here
        // before the service reads it, so this is never later than the real due time and the early
        // check raises no false alarm.
        o.due = clock.Now() + d;
        Timer timer = timers.After(d, [&o, &clock, &early] {
          if (clock.Now() < o.due) early.fetch_add(1);
          o.ran.fetch_add(1);
          std::this_thread::sleep_for(10us);  // room for a cancel to come during the run
        });
        // About half the timers get a cancel, after a pause drawn from the same range as the
        // delay, so it may come before, during or after the run.
        if (rng() % 2) {
          std::this_thread::sleep_for(std::chrono::nanoseconds(delay(rng)));
          o.cancelled = timer.Cancel();
        }
      }
    });
  }
  // The cancel results are final after the joins, but the mover must go on until all is settled:
  // on the manual clock the remaining timers fire only when it moves.
  for (auto& t : threads) t.join();
  const auto settled = [&] {
    for (const Outcome& o : outcomes) {
      if (o.ran.load() == 0 && !o.cancelled.load()) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(settled));
  stop = true;
  mover.join();
  int ran = 0, cancelled = 0;
  for (const Outcome& o : outcomes) {
    // A sum of 2 means a timer ran although Cancel returned true; 0 means it was lost.
    ASSERT_EQ(o.ran.load() + (o.cancelled.load() ? 1 : 0), 1);
    ran += o.ran.load();
    cancelled += o.cancelled.load() ? 1 : 0;
  }
  EXPECT_EQ(early.load(), 0);
  // Both sides of the race happened.
  EXPECT_GT(ran, 0);
  EXPECT_GT(cancelled, 0);
}

TEST(TimerTest, CancelThatReturnsTrueKeepsTheCallbackFromStartingRealClock) {
  CancelRace(
      clock::SystemClock(), [] { std::this_thread::sleep_for(1ms); }, 200us);
}

TEST(TimerTest, CancelThatReturnsTrueKeepsTheCallbackFromStartingManualClock) {
  test::ManualClock clock;
  CancelRace(
      clock, [&] { clock.Advance(50us); }, 200us);
}

// A callback that cancels its own timer or sets another, and a cancel of a run under way, wait
// for nothing.
void SelfCancelAndChain(Service& timers,
                        const std::function<void(const std::function<bool()>&)>& settle) {
  std::atomic<int> periodic_runs{0};
  Timer periodic;
  std::mutex mu;  // the periodic callback takes it, and so does the code that set it
  {
    // Held until the handle is assigned, since on the real clock the callback could otherwise read
    // periodic during the assignment.
    std::lock_guard lock(mu);
    periodic = timers.Every(1ms, [&] {
      std::lock_guard inner(mu);
      if (periodic_runs.fetch_add(1) + 1 == 3) {
        // True in the middle of a run because a periodic timer still has further runs to stop; the
        // timer then cannot go back to pending, so no fourth run comes.
        EXPECT_TRUE(periodic.Cancel());
      }
    });
  }

  std::atomic<int> chain{0};
  std::function<void()> link = [&] {
    // fetch_add gives the old value, so runs 1 to 4 each set the next one and the fifth ends the
    // chain.
    if (chain.fetch_add(1) + 1 < 5) timers.After(1ms, link);
  };
  timers.After(1ms, link);

  // Starts as true, so that false at the end proves the callback stored what Cancel returned.
  // once_ran is set after it, so seeing once_ran means the result is there.
  std::atomic<bool> own_cancel{true}, once_ran{false};
  Timer once;
  {
    std::lock_guard lock(mu);
    once = timers.After(1ms, [&] {
      std::lock_guard inner(mu);
      own_cancel = once.Cancel();
      once_ran = true;
    });
  }

  // Must be called without mu: on the manual clock the callbacks run on this very thread and lock
  // it themselves.
  settle([&] { return periodic_runs.load() >= 3 && chain.load() >= 5 && once_ran.load(); });
  EXPECT_EQ(periodic_runs.load(), 3);
  EXPECT_EQ(chain.load(), 5);
  EXPECT_FALSE(own_cancel.load());  // it had started
  EXPECT_FALSE(periodic.Cancel());  // cancelled before
  EXPECT_FALSE(Timer().Cancel());
}

TEST(TimerTest, CallbacksCancelThemselvesAndScheduleMoreRealClock) {
  Service timers(clock::SystemClock());
  SelfCancelAndChain(timers, [](const std::function<bool()>& done) {
    EXPECT_TRUE(Eventually(done));
    std::this_thread::sleep_for(20ms);  // room for a run that should not come
  });
}

TEST(TimerTest, CallbacksCancelThemselvesAndScheduleMoreManualClock) {
  test::ManualClock clock;
  Service timers(clock);
  SelfCancelAndChain(timers, [&](const std::function<bool()>& done) {
    clock.Advance(1s);
    EXPECT_TRUE(done());
  });
}

TEST(TimerTest, CancelDoesNotWaitForARunUnderWay) {
  Service timers(clock::SystemClock());
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  Timer t = timers.After(0ms, [&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::unique_lock lock(mu);
  // A cancel before the start would succeed, so wait until the run is under way.
  cv.wait(lock, [&] { return started; });
  EXPECT_FALSE(t.Cancel());  // returns while the callback still waits for us
  release = true;
  cv.notify_all();
}

TEST(TimerTest, PeriodicStopsAfterCancelRealClock) {
  Service timers(clock::SystemClock());
  std::atomic<int> runs{0};
  Timer t = timers.Every(2ms, [&] { runs.fetch_add(1); });
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 3; }));
  EXPECT_TRUE(t.Cancel());
  // A run may have been under way when the cancel came; callbacks run one at a time, so it is
  // over when the next callback runs.
  std::atomic<bool> flushed{false};
  timers.After(0ms, [&] { flushed = true; });
  ASSERT_TRUE(Eventually([&] { return flushed.load(); }));
  const int after = runs.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), after);
}

TEST(TimerTest, ManualClockFiresEachTimerAtItsDueTimeOnTheAdvancingThread) {
  test::ManualClock clock;
  Service timers(clock);
  const auto start = clock.Now();
  const auto main_thread = std::this_thread::get_id();
  Log log;
  const auto at = [&](std::string name) {
    return [&, name] {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      log.Add(name + "@" + std::to_string((clock.Now() - start) / 1ms));
    };
  };
  timers.After(3s, at("a"));
  timers.After(1s, at("b"));
  timers.After(2s, at("c"));
  Timer p = timers.Every(1500ms, at("p"));
  // Due within the 4 s advance below, so it would show up in the log if the cancel had failed.
  Timer never = timers.After(2500ms, at("never"));
  EXPECT_TRUE(never.Cancel());
  timers.After(0s, at("zero"));
  EXPECT_TRUE(log.Get().empty());  // nothing runs until the clock is moved
  clock.Advance(0s);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"zero@0"}));
  clock.Advance(4s);
  // At 3 s, a was set before p's second run was.
  EXPECT_EQ(log.Get(),
            (std::vector<std::string>{"zero@0", "b@1000", "p@1500", "c@2000", "a@3000", "p@3000"}));
  EXPECT_TRUE(p.Cancel());
  // Without the cancel, p would run again from 4500 on.
  clock.Advance(10s);
  EXPECT_EQ(log.Get().size(), 6u);
}

// A callback that throws is reported and the service goes on: a periodic timer keeps its
// schedule, later timers fire.
void ThrowingCallbacks(clock::Clock& clock, const std::function<void()>& advance) {
  test::LogCapture logs;
  Service timers(clock, logs.logger());
  std::atomic<int> periodic{0}, after{0};
  // Must stay directly above the first After, with the three timers on consecutive lines: the
  // origins checked below are line for the first and line + 2 for the periodic one.
  const int line = __LINE__ + 1;
  timers.After(0ms, [] { std::string().reserve(std::string().max_size() + 1); });
  timers.After(0ms, [] { auto j = nlohmann::json::parse("{\"a\":"); });
  Timer p = timers.Every(1ms, [&] {
    // Runs 1 and 3 throw, so four runs give two faults; with the two one-shot timers that makes
    // the minimum of 4 expected below.
    if (periodic.fetch_add(1) % 2 == 0) throw std::bad_alloc();
  });
  while (periodic.load() < 4) advance();
  timers.After(0ms, [&] { after = 1; });
  // Bounded, so that a service that stopped firing fails the test instead of hanging it.
  for (int i = 0; i < 30000 && after.load() == 0; ++i) advance();
  ASSERT_EQ(after.load(), 1);
  p.Cancel();
  EXPECT_GE(timers.failures(), 4u);
  const auto entries = logs.With("Task failed");
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].Field("executor"), "timers");
  EXPECT_EQ(entries[0].Field("origin"), "src/utils/timer/timer_test.cc:" + std::to_string(line));
  EXPECT_EQ(entries[0].Field("error").substr(0, 17), "std::length_error");
  EXPECT_EQ(entries[1].Field("error").substr(0, 10), "nlohmann::");
  EXPECT_EQ(entries[2].Field("origin"),
            "src/utils/timer/timer_test.cc:" + std::to_string(line + 2));
  EXPECT_EQ(entries[2].Field("error"), "std::bad_alloc: std::bad_alloc");
}

TEST(TimerTest, ACallbackThatThrowsIsReportedAndTheServiceGoesOnRealClock) {
  ThrowingCallbacks(clock::SystemClock(), [] { std::this_thread::sleep_for(1ms); });
}

TEST(TimerTest, ACallbackThatThrowsIsReportedAndTheServiceGoesOnManualClock) {
  test::ManualClock clock;
  ThrowingCallbacks(clock, [&] { clock.Advance(1ms); });
}

TEST(TimerTest, ServiceGoneLeavesHandlesSafe) {
  std::atomic<bool> ran{false};
  Timer t;
  {
    Service timers(clock::SystemClock());
    t = timers.After(1h, [&] { ran = true; });
  }  // drops the pending timer, at once
  // The handle keeps the timer's state alive, still pending, so the cancel succeeds; its weak
  // owner pointer has expired, so nothing is posted to the destroyed service.
  EXPECT_TRUE(t.Cancel());
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace crv::utils::timer
