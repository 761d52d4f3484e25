#include "utils/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace crv::utils::workers {
namespace {

using namespace std::chrono_literals;

// Holds every task that passes it until opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkersTest, BoundHoldsUnderManySubmittersAndAFullQueueRefusesAtOnce) {
  Pool pool(Options{.threads = 4, .max_pending = 32});
  std::atomic<int> running{0}, most_running{0}, ran{0};
  // Rounds, so that the submitters meet at the limit many times.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    const auto task = [&] {
      const int now = running.fetch_add(1) + 1;
      for (int m = most_running.load(); now > m && !most_running.compare_exchange_weak(m, now);) {
      }
      gate.Pass();
      running.fetch_sub(1);
      ran.fetch_add(1);
    };
    std::atomic<int> accepted{0}, refused{0}, other_errors{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 16; ++t) {
      submitters.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) {
          Status s = pool.TrySubmit(task);
          if (s.ok()) {
            accepted.fetch_add(1);
          } else if (errors::GetErrType(s.error()) == "unavailable") {
            refused.fetch_add(1);
          } else {
            other_errors.fetch_add(1);
          }
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    // Every task is held at the gate, so a submit that waited for room would never return.
    for (auto& t : submitters) t.join();
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(accepted.load(), 32);
    EXPECT_EQ(refused.load(), 16 * 100 - 32);
    EXPECT_EQ(other_errors.load(), 0);
    EXPECT_EQ(pool.pending(), 32u);
    EXPECT_LT(took, 5s);
    gate.Open();
    while (pool.pending() != 0) std::this_thread::sleep_for(100us);
  }
  pool.Stop();
  EXPECT_EQ(ran.load(), 20 * 32);
  EXPECT_LE(most_running.load(), 4);
}

TEST(WorkersTest, StopDrainsEveryAdmittedTaskAndRefusesLaterOnes) {
  Pool pool(Options{.threads = 2, .max_pending = 1000});
  std::atomic<int> accepted{0}, ran{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t) {
    submitters.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (pool.TrySubmit([&] {
                  std::this_thread::sleep_for(10us);
                  ran.fetch_add(1);
                })
                .ok()) {
          accepted.fetch_add(1);
        }
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(1ms);
  pool.Stop();  // while the submitters still submit
  // Stop returned: whatever it admitted has run, and nothing is admitted any more.
  const int ran_at_stop = ran.load();
  EXPECT_EQ(ran_at_stop, accepted.load());
  for (auto& t : submitters) t.join();
  EXPECT_EQ(ran.load(), ran_at_stop);
  EXPECT_EQ(accepted.load(), ran_at_stop);
  Status late = pool.TrySubmit([] {});
  EXPECT_EQ(errors::GetErrType(late.error()), "unavailable");
  pool.Stop();  // again: returns at once
}

TEST(WorkersTest, SizesDefaultToTheHost) {
  Pool pool;
  EXPECT_EQ(pool.threads(), std::max<std::size_t>(2, 2 * std::thread::hardware_concurrency()));
  EXPECT_EQ(pool.max_pending(), 64 * pool.threads());
}

}  // namespace
}  // namespace crv::utils::workers
