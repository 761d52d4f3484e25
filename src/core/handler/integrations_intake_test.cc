#include "core/handler/integrations_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"

namespace crv::core::handler {
namespace {

using namespace std::chrono_literals;

// Holds every queueing until opened, noting what it was given.
struct HeldEnqueue {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> seen;

  DownlinkIntake::Enqueue Fn() {
    return [this](types::DownlinkMessage d) {
      std::unique_lock lock(mu);
      seen.push_back(d.DevID);
      cv.wait(lock, [&] { return open; });
      return Status();
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

types::DownlinkMessage Down(int i) {
  types::DownlinkMessage d;
  d.AppID = "app1";
  d.DevID = "dev" + std::to_string(i);
  d.FPort = 1;
  d.PayloadRaw = {1};
  return d;
}

TEST(DownlinkIntakeTest, AtTheBoundOrARefusingPoolTheNextOfferWaitsAndNothingIsDropped) {
  struct Case {
    const char* name;
    std::size_t pool_pending;  // what the pool admits at once
    std::size_t held;          // in flight when the next offer waits
  };
  for (const Case& c :
       {Case{"the intake's bound", 1024, kDownlinkIntakeBound}, Case{"the pool refuses", 4, 4}}) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    utils::workers::Pool pool({.threads = 4, .max_pending = c.pool_pending});
    HeldEnqueue held;
    DownlinkIntake intake(pool, logs.logger(), held.Fn());
    const int n = static_cast<int>(c.held) + 20;
    std::atomic<int> returned{0};
    // As the client's one callback thread does: in arrival order, one at a time.
    std::thread callbacks([&] {
      for (int i = 0; i < n; ++i) {
        intake.Offer(Down(i));
        ++returned;
      }
    });
    ASSERT_TRUE(test::Eventually(
        [&] { return intake.in_flight() == c.held && intake.waiting() == 1; }, 30s));
    // Held: none of the in-flight ones can end, so the waiting one cannot go on.
    EXPECT_EQ(returned.load(), static_cast<int>(c.held));
    held.Open();
    callbacks.join();
    ASSERT_TRUE(test::Eventually([&] { return intake.in_flight() == 0; }, 30s));
    auto seen = held.Seen();
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back(Down(i).DevID);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    EXPECT_EQ(logs.Count("Dropped downlink: the handler is shutting down"), 0u);
  }
}

TEST(DownlinkIntakeTest, CloseReleasesAWaitingOfferAndWaitsForThoseInFlight) {
  test::LogCapture logs;
  utils::workers::Pool pool({.threads = 2, .max_pending = 64});
  HeldEnqueue held;
  DownlinkIntake intake(pool, logs.logger(), held.Fn(), 2);
  std::thread callbacks([&] {
    for (int i = 0; i < 3; ++i) intake.Offer(Down(i));
  });
  // Both in flight have begun (an offer on its way to the pool counts as waiting too).
  ASSERT_TRUE(test::Eventually(
      [&] { return held.Seen().size() == 2 && intake.waiting() == 1; }, 30s));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    intake.Close();
    closed = true;
  });
  callbacks.join();  // the waiting offer gave up
  auto dropped = logs.With("Dropped downlink: the handler is shutting down");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Field("DevID"), "dev2");
  EXPECT_FALSE(closed.load());  // two are still held
  held.Open();
  closer.join();
  EXPECT_EQ(held.Seen().size(), 2u);
  intake.Offer(Down(9));
  EXPECT_EQ(logs.Count("Dropped downlink: the handler is shutting down"), 2u);
}

}  // namespace
}  // namespace crv::core::handler
