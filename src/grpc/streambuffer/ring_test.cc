#include "grpc/streambuffer/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace crv::rpc::streambuffer {
namespace {

using Pushed = Ring<std::uint64_t>::Pushed;

// Without a consumer, n + k entries leave the newest n, oldest first, and k counted drops; the
// rounds go on past many wraps of the slots.
TEST(RingTest, FullRingKeepsTheNewest) {
  for (std::size_t cap : {1u, 2u, 3u, 4u, 10u}) {
    for (std::uint64_t total :
         {std::uint64_t{cap}, std::uint64_t{cap} + 1, std::uint64_t{cap} * 7 + 3}) {
      SCOPED_TRACE(testing::Message() << "capacity " << cap << ", " << total << " entries");
      Ring<std::uint64_t> r(cap);
      for (std::uint64_t i = 1; i <= total; ++i) {
        bool wake = false;
        std::uint64_t v = i;
        EXPECT_EQ(r.Push(v, wake), i <= cap ? Pushed::kQueued : Pushed::kReplaced);
        EXPECT_FALSE(wake);
      }
      EXPECT_EQ(r.dropped(), total - cap);
      for (std::uint64_t i = total - cap + 1; i <= total; ++i) EXPECT_EQ(r.PopOrWait(), i);
      // Empty: the consumer waits, and the next entry's producer hears of it, once.
      EXPECT_EQ(r.PopOrWait(), std::nullopt);
      EXPECT_EQ(r.PopOrWait(), std::nullopt);
      bool wake = false;
      std::uint64_t v = 99;
      EXPECT_EQ(r.Push(v, wake), Pushed::kQueued);
      EXPECT_TRUE(wake);
      EXPECT_EQ(r.PopOrWait(), 99u);
    }
  }
}

// Producers on real threads against a consumer that sleeps whenever the ring says it waits and is
// woken only by the producers told to: every entry is taken or counted as dropped, each producer's
// entries come in its order, and the consumer is never left asleep beside queued entries.
TEST(RingTest, ConcurrentProducersAndConsumer) {
  constexpr int kProducers = 8;
  constexpr std::uint64_t kEach = 50000;
  for (std::size_t cap : {1u, 3u, 10u}) {
    SCOPED_TRACE(testing::Message() << "capacity " << cap);
    Ring<std::uint64_t> r(cap);
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t wakes = 0;
    bool done = false;
    std::atomic<std::uint64_t> taken{0};
    std::vector<std::uint64_t> last(kProducers, 0);
    bool ordered = true;

    std::thread consumer([&] {
      std::uint64_t seen = 0;
      for (;;) {
        if (auto v = r.PopOrWait()) {
          const auto p = static_cast<std::size_t>(*v >> 32);
          const std::uint64_t k = *v & 0xffffffff;
          if (k <= last[p]) ordered = false;
          last[p] = k;
          taken.fetch_add(1);
          continue;
        }
        std::unique_lock l(mu);
        cv.wait(l, [&] { return wakes != seen || done; });
        if (done) return;
        seen = wakes;
      }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (std::uint64_t k = 1; k <= kEach; ++k) {
          std::uint64_t v = (std::uint64_t(p) << 32) | k;
          bool wake = false;
          r.Push(v, wake);
          if (wake) {
            std::lock_guard l(mu);
            ++wakes;
            cv.notify_one();
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    const std::uint64_t total = kProducers * kEach;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken.load() + r.dropped() != total && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(taken.load() + r.dropped(), total) << "the consumer sleeps beside queued entries";
    {
      std::lock_guard l(mu);
      done = true;
      cv.notify_one();
    }
    consumer.join();
    EXPECT_TRUE(ordered);
    EXPECT_GT(taken.load(), 0u);
  }
}

}  // namespace
}  // namespace crv::rpc::streambuffer
