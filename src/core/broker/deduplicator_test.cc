#include "core/broker/deduplicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/manual_clock.h"

namespace crv::core::broker {
namespace {

using namespace std::chrono_literals;

// What one copy's caller got, and the clock's reading when it did.
struct Got {
  std::vector<int> values;
  std::chrono::milliseconds at{-1};
  std::string error;
  std::vector<int> held;  // the copies a failure hands back
};

struct Rig {
  explicit Rig(DeduplicatorOptions o = {}, utils::workers::Options w = {})
      : timers(clock), workers(w), dedup(200ms, timers, workers, o) {}

  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() -
                                                                 test::ManualClock::kSteadyStart);
  }
  void AdvanceTo(std::chrono::milliseconds t) {
    clock.Advance(t - Elapsed());
    ASSERT_TRUE(test::Eventually([&] { return workers.pending() == 0; }));
  }
  // Sends one copy; its result lands in got[slot]. True when it opened a window.
  bool Send(const std::string& key, int value, std::size_t slot) {
    return dedup.Deduplicate(key, value, [this, slot](Status s, std::vector<int> values) {
      std::lock_guard lock(mu);
      Got& g = got[slot];
      g.at = Elapsed();
      if (s.ok()) {
        g.values = std::move(values);
      } else {
        g.error = s.error().message();
        g.held = std::move(values);
      }
    });
  }
  std::optional<Got> Answer(std::size_t slot) {
    std::lock_guard lock(mu);
    auto it = got.find(slot);
    if (it == got.end()) return std::nullopt;
    return it->second;
  }

  test::ManualClock clock;
  utils::timer::Service timers;
  utils::workers::Pool workers;
  Deduplicator<int> dedup;
  std::mutex mu;
  std::map<std::size_t, Got> got;
};

TEST(DeduplicatorTest, FrameKeyIsTheLowerCaseMD5OfTheBytes) {
  EXPECT_EQ(FrameKey({}), "d41d8cd98f00b204e9800998ecf8427e");
  const std::vector<std::uint8_t> a{0x40, 1, 2, 3, 4}, b{0x40, 1, 2, 3, 5};
  EXPECT_EQ(FrameKey(a).size(), 32u);
  EXPECT_NE(FrameKey(a), FrameKey(b));
}

// The window is 200 ms. Each row sends one copy at its time; a caller that waits gets `want` at
// `want_at`, a duplicate gets an empty list at once.
TEST(DeduplicatorTest, Timeline) {
  struct Row {
    int at;
    const char* key;
    std::vector<int> want;
    int want_at;
  };
  const std::vector<Row> rows = {
      {0, "a", {0, 1, 2, 5}, 200},  // first copy: gets its window's copies in arrival order
      {50, "a", {}, 50},            // duplicates within the window answer at once
      {150, "a", {}, 150},
      {160, "b", {3}, 360},  // a single copy gets a list of one after the window
      {160, "c", {4}, 360},  // other bytes, its own key
      {199, "a", {}, 199},   // the first window's last moment
      {200, "a", {}, 200},   // second window: a duplicate that nobody gets
      {300, "a", {}, 300},
      {399, "a", {}, 399},
      {400, "a", {9}, 600},  // key free again after two windows
      {450, "b", {}, 450},
  };
  Rig rig;
  for (int t = 0; t <= 800; ++t) {
    rig.AdvanceTo(std::chrono::milliseconds(t));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].at == t) {
        EXPECT_EQ(rig.Send(rows[i].key, static_cast<int>(i), i), rows[i].want_at > rows[i].at)
            << "row " << i;
      }
      if (rows[i].at > t) continue;
      const auto got = rig.Answer(i);
      if (t < rows[i].want_at) {
        ASSERT_FALSE(got) << "row " << i << " answered early at " << t;
      } else {
        ASSERT_TRUE(got) << "row " << i << " has no answer at " << t;
        EXPECT_EQ(got->at.count(), rows[i].want_at) << "row " << i;
      }
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rig.Answer(i)->values, rows[i].want) << "row " << i;
  }
  EXPECT_EQ(rig.dedup.live_keys(), 0u);
}

TEST(DeduplicatorTest, TwoDeduplicatorsKeepTheirOwnKeys) {
  test::ManualClock clock;
  utils::timer::Service timers(clock);
  utils::workers::Pool workers;
  Deduplicator<int> uplinks(200ms, timers, workers), joins(200ms, timers, workers);
  std::atomic<int> firsts{0};
  auto done = [&](Status s, std::vector<int> values) {
    if (s.ok() && !values.empty()) firsts.fetch_add(1);
  };
  uplinks.Deduplicate("k", 1, done);
  joins.Deduplicate("k", 2, done);
  clock.Advance(200ms);
  EXPECT_TRUE(test::Eventually([&] { return firsts.load() == 2; }));
}

TEST(DeduplicatorTest, BoundsAndRefusals) {
  Rig rig(DeduplicatorOptions{.shards = 2, .max_copies = 3, .max_keys = 2});
  for (int i = 0; i < 5; ++i) rig.Send("a", i, static_cast<std::size_t>(i));
  rig.Send("b", 10, 10);
  EXPECT_FALSE(rig.Send("c", 20, 20));  // over the key bound: refused at once
  auto refused = rig.Answer(20);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "unavailable: Deduplicator full");
  EXPECT_EQ(refused->held, (std::vector<int>{20}));
  rig.AdvanceTo(200ms);
  EXPECT_EQ(rig.Answer(0)->values, (std::vector<int>{0, 1, 2}));  // copies beyond 3 dropped
  rig.AdvanceTo(400ms);
  EXPECT_EQ(rig.dedup.live_keys(), 0u);
  rig.Send("c", 21, 21);  // room again
  rig.AdvanceTo(600ms);
  EXPECT_EQ(rig.Answer(21)->values, (std::vector<int>{21}));
}

TEST(DeduplicatorTest, AFullPoolFailsTheWindowAsUnavailable) {
  Rig rig({}, utils::workers::Options{.threads = 1, .max_pending = 1});
  std::mutex block;
  block.lock();
  ASSERT_TRUE(rig.workers.TrySubmit([&] { std::lock_guard l(block); }).ok());
  rig.Send("a", 1, 1);
  rig.clock.Advance(200ms);  // the timer runs now, on this thread
  auto got = rig.Answer(1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->values.empty());
  EXPECT_NE(got->error.find("unavailable"), std::string::npos) << got->error;
  EXPECT_EQ(got->held, (std::vector<int>{1}));
  block.unlock();
}

TEST(DeduplicatorTest, StopFailsWaitingCopiesAndLaterOnes) {
  Rig rig;
  rig.Send("a", 1, 1);
  rig.Send("a", 3, 3);
  rig.dedup.Stop();
  ASSERT_TRUE(rig.Answer(1));
  EXPECT_EQ(rig.Answer(1)->error, "unavailable: Broker shutting down");
  EXPECT_EQ(rig.Answer(1)->held, (std::vector<int>{1, 3}));
  EXPECT_FALSE(rig.Send("b", 2, 2));
  EXPECT_EQ(rig.Answer(2)->error, "unavailable: Broker shutting down");
  EXPECT_EQ(rig.Answer(2)->held, (std::vector<int>{2}));
  rig.clock.Advance(1s);
}

// 16 threads each send 3 copies of their own frames while another thread moves the clock: every
// frame comes out once, with every copy sent within its window.
TEST(DeduplicatorTest, SixteenSendersAndAMovingClock) {
  constexpr int kThreads = 16, kFrames = 10'000;
  constexpr auto kWindow = 20ms;
  test::ManualClock clock;
  utils::timer::Service timers(clock);
  utils::workers::Pool workers(utils::workers::Options{.threads = 4, .max_pending = 1 << 20});
  Deduplicator<int> dedup(kWindow, timers, workers, DeduplicatorOptions{.max_keys = 1 << 20});
  const std::size_t n = kThreads * kFrames;
  std::vector<std::atomic<int>> outs(n), copies(n);
  std::vector<char> within(n);  // all three copies sent within one window of the first
  std::atomic<int> errors{0};
  std::atomic<bool> sending{true};
  std::thread mover([&] {
    while (sending.load()) {
      clock.Advance(100us);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int f = 0; f < kFrames; ++f) {
        const int id = t * kFrames + f;
        const std::string key = FrameKey(std::span(reinterpret_cast<const std::uint8_t*>(&id), 4));
        const auto first = clock.Now();
        for (int c = 0; c < 3; ++c) {
          dedup.Deduplicate(key, id, [&, id](Status s, std::vector<int> values) {
            if (!s.ok()) return void(errors.fetch_add(1));
            if (values.empty()) return;
            outs[static_cast<std::size_t>(id)].fetch_add(1);
            for (int v : values) {
              if (v == id) copies[static_cast<std::size_t>(id)].fetch_add(1);
            }
          });
        }
        within[static_cast<std::size_t>(id)] = clock.Now() - first < kWindow;
      }
    });
  }
  for (auto& s : senders) s.join();
  sending = false;
  mover.join();
  clock.Advance(3 * kWindow);
  ASSERT_TRUE(test::Eventually([&] { return workers.pending() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(errors.load(), 0);
  int wrong = 0, split = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (within[i]) {
      wrong += outs[i].load() != 1 || copies[i].load() != 3;
    } else {
      ++split;  // the clock passed a window's end between two copies
      wrong += outs[i].load() < 1 || copies[i].load() > 3;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(split, static_cast<int>(n));
  EXPECT_EQ(dedup.live_keys(), 0u);
}

}  // namespace
}  // namespace crv::core::broker
