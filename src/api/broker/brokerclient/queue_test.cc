#include "api/broker/brokerclient/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace crv::api::broker::brokerclient {
namespace {

// A put waits while the queue is full and completes when a take makes room; a close refuses the
// waiting put and every later one, and a take then gets what is left, then nothing.
TEST(QueueTest, WaitsAreCallbacksAndCloseEndsThem) {
  Queue<int> q(1);
  std::vector<std::string> seen;
  q.Put(1, [&](bool ok) { seen.push_back(ok ? "put 1" : "refused 1"); });
  q.Put(2, [&](bool ok) { seen.push_back(ok ? "put 2" : "refused 2"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"put 1"}));
  q.Take([&](std::optional<int> v) { seen.push_back("took " + std::to_string(v.value_or(-1))); });
  EXPECT_EQ(seen, (std::vector<std::string>{"put 1", "took 1", "put 2"}));

  q.Put(3, [&](bool ok) { seen.push_back(ok ? "put 3" : "refused 3"); });
  q.Close();
  q.Put(4, [&](bool ok) { seen.push_back(ok ? "put 4" : "refused 4"); });
  for (int i = 0; i < 2; ++i) {
    q.Take([&](std::optional<int> v) { seen.push_back(v ? "took " + std::to_string(*v) : "end"); });
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"put 1", "took 1", "put 2", "refused 3", "refused 4",
                                            "took 2", "end"}));

  // A waiting take hears of the close; a withdrawn one does not.
  Queue<int> empty(2);
  int ended = 0;
  auto t = empty.Take([&](std::optional<int>) { ++ended; });
  empty.Take([&](std::optional<int> v) { ended += v ? 0 : 10; });
  EXPECT_TRUE(empty.Cancel(t));
  EXPECT_FALSE(empty.Cancel(t));
  empty.Close();
  EXPECT_EQ(ended, 10);
}

// Capacity 0 hands over: a put completes only when a take gets its value, in put order; a waiting
// put can be withdrawn, which gives its value back without completing it.
TEST(QueueTest, HandOverQueueHoldsNothing) {
  Queue<int> q(0);
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    return [&, what](bool ok) { seen.push_back(what + (ok ? " ok" : " refused")); };
  };
  const auto t1 = q.Put(1, note("put 1"));
  const auto t2 = q.Put(2, note("put 2"));
  EXPECT_NE(t1, 0u);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.waiting_puts(), 2u);
  EXPECT_EQ(q.TryPut(9), Queue<int>::Offer::kFull);

  q.Take([&](std::optional<int> v) { seen.push_back("took " + std::to_string(v.value_or(-1))); });
  EXPECT_EQ(seen, (std::vector<std::string>{"took 1", "put 1 ok"}));
  EXPECT_FALSE(q.Withdraw(t1));  // completed
  EXPECT_EQ(q.Withdraw(t2), 2);
  EXPECT_FALSE(q.Withdraw(t2));

  // A take that waits gets the next put at once; then the put completes.
  q.Take([&](std::optional<int> v) { seen.push_back("took " + std::to_string(v.value_or(-1))); });
  EXPECT_EQ(q.Put(3, note("put 3")), 0u);
  EXPECT_EQ(seen.back(), "put 3 ok");

  q.Put(4, note("put 4"));
  q.Close();
  EXPECT_EQ(seen.back(), "put 4 refused");
  EXPECT_EQ(q.waiting_puts(), 0u);
}

// A claiming take holds the put's done: the put completes when the taker says, and a claim given
// back waits first again under its own ticket, so its caller can still withdraw it.
TEST(QueueTest, AClaimedPutCompletesWhenItsTakerSays) {
  Queue<int> q(0);
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    return [&, what](bool ok) { seen.push_back(what + (ok ? " ok" : " refused")); };
  };
  std::vector<std::pair<int, Queue<int>::Held>> claims;
  auto claim = [&] {
    return q.Claim([&](std::optional<int> v, Queue<int>::Held h) {
      claims.emplace_back(v.value_or(-1), std::move(h));
    });
  };
  const auto t1 = q.Put(1, note("put 1"));
  claim();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].first, 1);
  EXPECT_EQ(claims[0].second.ticket, t1);
  EXPECT_TRUE(seen.empty());  // taken, not yet done
  EXPECT_FALSE(q.Withdraw(t1));

  q.Unget(1, std::move(claims[0].second));
  EXPECT_EQ(q.waiting_puts(), 1u);
  EXPECT_EQ(q.Withdraw(t1), 1);
  EXPECT_TRUE(seen.empty());

  // A claim that waits gets the next put; the taker's verdict is the put's.
  claim();
  EXPECT_EQ(q.Put(2, note("put 2")), 0u);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_TRUE(seen.empty());
  claims[1].second.done(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"put 2 refused"}));

  q.Put(3, note("put 3"));
  claim();
  claims[2].second.done(true);
  EXPECT_EQ(seen.back(), "put 3 ok");

  // A plain take of a claim given back completes the put; one given back after the close fails.
  q.Put(4, note("put 4"));
  claim();
  q.Take([&](std::optional<int> v) { seen.push_back("took " + std::to_string(v.value_or(-1))); });
  q.Unget(4, std::move(claims[3].second));
  EXPECT_EQ(seen.back(), "put 4 ok");
  q.Put(5, note("put 5"));
  claim();
  q.Close();
  q.Unget(5, std::move(claims[4].second));
  EXPECT_EQ(seen.back(), "put 5 refused");
  claim();  // closed and empty: nothing, and nothing held
  EXPECT_EQ(claims.back().first, -1);
  EXPECT_FALSE(claims.back().second.done);
}

// TryPut never waits: a waiting take gets the value at once, a full queue refuses it and keeps
// what it holds, a closed one refuses it apart.
TEST(QueueTest, TryPutNeverWaits) {
  using Offer = Queue<int>::Offer;
  Queue<int> q(1);
  int got = 0;
  q.Take([&](std::optional<int> v) { got = v.value_or(-1); });
  EXPECT_EQ(q.TryPut(7), Offer::kPut);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(q.TryPut(8), Offer::kPut);
  EXPECT_EQ(q.TryPut(9), Offer::kFull);
  EXPECT_EQ(q.size(), 1u);
  q.Close();
  EXPECT_EQ(q.TryPut(10), Offer::kClosed);
  q.Take([&](std::optional<int> v) { got = v.value_or(-1); });
  EXPECT_EQ(got, 8);
}

// A value given back goes first again, even into a full queue, or to a waiting take; a closed
// queue drops it.
TEST(QueueTest, UngetGoesFirst) {
  Queue<int> q(1);
  std::vector<int> got;
  auto take = [&] { q.Take([&](std::optional<int> v) { got.push_back(v.value_or(-1)); }); };
  take();
  q.Unget(1);  // to the waiting take
  q.Put(2, {});
  q.Unget(3);  // before 2, beyond the capacity
  take();
  take();
  q.Close();
  q.Unget(4);
  take();
  EXPECT_EQ(got, (std::vector<int>{1, 3, 2, -1}));
}

// Puts race a close on real threads: every put that reported success is taken afterwards, and
// none that was refused is.
TEST(QueueTest, NothingIsPutAfterTheClose) {
  for (int round = 0; round < 20; ++round) {
    Queue<int> q(64);
    std::atomic<int> admitted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          q.Put(i, [&](bool ok) {
            if (ok) admitted.fetch_add(1);
          });
        }
      });
    }
    std::thread closer([&] { q.Close(); });
    for (auto& t : producers) t.join();
    closer.join();
    int taken = 0;
    bool end = false;
    while (!end) {
      q.Take([&](std::optional<int> v) {
        if (v) {
          ++taken;
        } else {
          end = true;
        }
      });
    }
    EXPECT_EQ(taken, admitted.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace crv::api::broker::brokerclient
