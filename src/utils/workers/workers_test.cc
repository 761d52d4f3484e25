#include "utils/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "testing/logcapture/log_capture.h"
#include "utils/workers/task_failure.h"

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

// What a library may throw from inside a task.
struct Thrower {
  std::string name;
  std::function<void()> fn;
  std::string type;  // as the log names it
};

std::vector<Thrower> Throwers() {
  return {
      {"length_error", [] { std::string().reserve(std::string().max_size() + 1); },
       "std::length_error"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"json", [] { auto j = nlohmann::json::parse("{\"a\":"); },
       "nlohmann::"},
      {"not_an_exception", [] { throw 42; }, "int"},
  };
}

double FailureCount(std::string_view executor) {
  const std::string text = metrics::DefaultRegistry().Gather();
  const std::string key = "crv_task_failures_total{executor=\"" + std::string(executor) + "\"} ";
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
}

TEST(WorkersTest, ATaskThatThrowsIsLoggedCountedAndFailedAndThePoolGoesOn) {
  test::LogCapture logs;
  Pool pool(Options{.threads = 2, .max_pending = 8, .logger = logs.logger()});
  std::size_t n = 0;
  for (const Thrower& t : Throwers()) {
    SCOPED_TRACE(t.name);
    const double counted = FailureCount("workers");
    std::promise<Error> failed;
    const int line = __LINE__ + 1;
    ASSERT_TRUE(pool.TrySubmit(t.fn, [&](const Error& e) { failed.set_value(e); }).ok());
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    const Error err = f.get();
    EXPECT_EQ(err.status_code(), errors::Code::kInternal);
    // The exception's text stays in the log.
    EXPECT_EQ(err.message().find("basic_string"), std::string::npos);
    ++n;

    // Still serving, with the slot given back.
    std::promise<void> ran;
    ASSERT_TRUE(pool.TrySubmit([&] { ran.set_value(); }).ok());
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pool.failures(), n);
    EXPECT_EQ(FailureCount("workers"), counted + 1);

    const auto entries = logs.With("Task failed");
    ASSERT_EQ(entries.size(), n);
    const auto& e = entries.back();
    EXPECT_EQ(e.level, log::Level::kError);
    EXPECT_EQ(e.Field("executor"), "workers");
    EXPECT_EQ(e.Field("origin"), "src/utils/workers/workers_test.cc:" + std::to_string(line));
    EXPECT_EQ(e.Field("error").substr(0, t.type.size()), t.type) << e.Field("error");
  }
  // A task without an on-error callback, and one whose callback throws too.
  ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("x"); }).ok());
  ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("x"); },
                             [](const Error&) { throw std::runtime_error("y"); })
                  .ok());
  pool.Stop();
  EXPECT_EQ(pool.pending(), 0u);
  EXPECT_EQ(pool.failures(), n + 2);
  EXPECT_EQ(logs.Count("Task failed"), n + 3);
}

// Long tasks each get a thread of their own even when they come faster than threads wake: no
// task waits behind a busy thread while another sleeps.
TEST(WorkersTest, TasksThatBlockRunSideBySide) {
  constexpr int kThreads = 8;
  Pool pool(Options{.threads = kThreads, .max_pending = 64});
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> arrived{0};
    Gate gate;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
                        arrived.fetch_add(1);
                        gate.Pass();
                      })
                      .ok());
    }
    // Only all of them running at once lets this end.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (arrived.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50us);
    }
    EXPECT_EQ(arrived.load(), kThreads);
    gate.Open();
    while (pool.pending() != 0) std::this_thread::sleep_for(50us);
    // Let the threads fall asleep now and then, so the wake-ups are tried too.
    if (round % 10 == 0) std::this_thread::sleep_for(5ms);
  }
}

TEST(WorkersTest, SizesDefaultToTheHost) {
  Pool pool;
  EXPECT_EQ(pool.threads(), std::max<std::size_t>(2, 2 * std::thread::hardware_concurrency()));
  EXPECT_EQ(pool.max_pending(), 64 * pool.threads());
}

}  // namespace
}  // namespace crv::utils::workers
