#include "utils/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/manual_clock.h"

namespace crv::utils {
namespace {

using namespace std::chrono_literals;

TEST(Tracker, CloseWaitsForTasksAndAnswersForTimers) {
  test::ManualClock clock;
  timer::Service timers(clock);
  workers::Pool pool({.threads = 2});
  Tracker t;
  std::latch release(1);
  std::atomic<bool> task_done{false};
  ASSERT_TRUE(t.Submit(pool, [&] {
                 release.wait();
                 task_done = true;
               }).ok());
  std::atomic<int> fired{0}, cancelled{0};
  t.After(
      timers, 1h, [&] { ++fired; }, [&] { ++cancelled; });

  auto closing = std::async(std::launch::async, [&] { t.Close(); });
  // The timer is answered for at once; the task still runs, so Close waits.
  while (cancelled.load() == 0) std::this_thread::yield();
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  release.count_down();
  closing.get();
  EXPECT_TRUE(task_done);
  clock.Advance(2h);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(cancelled, 1);

  // Closed: nothing new starts.
  EXPECT_FALSE(t.Submit(pool, [&] { ++fired; }).ok());
  t.After(
      timers, 0s, [&] { ++fired; }, [&] { ++cancelled; });
  clock.Advance(1s);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(cancelled, 2);
}

// A tracked task that throws is still counted out, and its submitter hears of it.
TEST(Tracker, ATaskThatThrowsIsAnsweredAndCountedOut) {
  workers::Pool pool({.threads = 1});
  Tracker t;
  std::promise<Error> failed;
  ASSERT_TRUE(t.Submit(
                   pool, [] { throw std::runtime_error("boom"); },
                   [&](const Error& e) { failed.set_value(e); })
                  .ok());
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().status_code(), errors::Code::kInternal);
  auto closing = std::async(std::launch::async, [&] { t.Close(); });
  EXPECT_EQ(closing.wait_for(30s), std::future_status::ready);
}

// Work started from many threads while Close runs: each piece either runs or is refused (a timer:
// answered), exactly once, and nothing runs after Close returned.
TEST(Tracker, CloseUnderLoad) {
  utils::clock::Clock& clock = utils::clock::SystemClock();
  timer::Service timers(clock);
  workers::Pool pool({.threads = 4, .max_pending = 100000});
  auto t = std::make_unique<Tracker>();
  std::atomic<int> started{0}, ran{0}, refused{0};
  std::atomic<bool> closed{false}, late{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 300; ++n) {
        ++started;
        const auto run = [&] {
          if (closed) late = true;
          ++ran;
        };
        if (i % 2 == 0) {
          if (!t->Submit(pool, run).ok()) ++refused;
        } else {
          t->After(timers, std::chrono::microseconds(n % 50), run, [&] { ++refused; });
        }
      }
    });
  }
  while (started < 600) std::this_thread::yield();
  t->Close();
  closed = true;
  for (auto& th : threads) th.join();
  t.reset();
  pool.Stop();
  EXPECT_FALSE(late);
  EXPECT_EQ(ran + refused, 8 * 300);
}

}  // namespace
}  // namespace crv::utils
