/*
 * Runs the queue store against a test Redis server: element order at both ends, the n = 0 rule,
 * missing lists, wrong key types, trimming and concurrent pops. The tests build their state
 * through the store itself, and drop to a raw Command where they need a key the store cannot
 * create.
 */
#include "core/storage/redis_queue_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/store_test_util.h"
#include "testing/redis_fixture.h"

namespace crv::core::storage {
namespace {

using Strings = std::vector<std::string>;

class QueueStoreTest : public test::RedisTest {};

TEST_F(QueueStoreTest, FrontAndEnd) {
  RedisQueueStore q(TestClient(address()), Prefix("q"));
  ASSERT_TRUE(q.AddFront("k", Strings{"a", "b", "c"}).ok());
  EXPECT_EQ(q.Get("k").value(), (Strings{"c", "b", "a"}));
  ASSERT_TRUE(q.AddEnd("k", Strings{"x", "y"}).ok());
  EXPECT_EQ(q.Get("k").value(), (Strings{"c", "b", "a", "x", "y"}));

  const struct {
    std::int64_t n;
    Strings front, end;
  } cases[] = {
      {0, {"c", "b", "a", "x", "y"}, {"c", "b", "a", "x", "y"}},
      {2, {"c", "b"}, {"x", "y"}},
      {9, {"c", "b", "a", "x", "y"}, {"c", "b", "a", "x", "y"}},
  };
  // With five elements, n = 2 takes a true part of the list, n = 9 reaches past its ends and is
  // clipped to all five, and n = 0 turns into the full range 0..-1.
  for (const auto& c : cases) {
    EXPECT_EQ(q.GetFront("k", c.n).value(), c.front) << c.n;
    EXPECT_EQ(q.GetEnd("k", c.n).value(), c.end) << c.n;
  }
  EXPECT_EQ(q.Length("k").value(), 5);

  // Trimming to 0 sends LTRIM 0 -1, which keeps everything; it does not clear the list.
  ASSERT_TRUE(q.Trim("k", 0).ok());
  EXPECT_EQ(q.Length("k").value(), 5);
  ASSERT_TRUE(q.Trim("k", 2).ok());
  EXPECT_EQ(q.Get("k").value(), (Strings{"c", "b"}));
}

TEST_F(QueueStoreTest, EmptyAndMissingLists) {
  RedisQueueStore q(TestClient(address()), Prefix("q"));
  EXPECT_EQ(q.Length("missing").value(), 0);
  EXPECT_TRUE(q.Get("missing").value().empty());
  auto next = q.Next("missing");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, "");

  ASSERT_TRUE(q.AddEnd("k", Strings{"1"}).ok());
  EXPECT_EQ(q.Next("k").value(), "1");
  // The first Next took the last element, and the key went with it, so this pop meets a missing
  // list.
  EXPECT_EQ(q.Next("k").value(), "");

  // Pushing nothing is the server's error; so is a key of another kind.
  EXPECT_FALSE(q.AddFront("k", Strings{}).ok());
  Command({"SET", q.prefix() + "text", "x"});
  // rfind with position 0 tests for a prefix: the server's own error text has to come through at
  // the start of the message.
  EXPECT_EQ(q.AddEnd("text", Strings{"1"}).error().message().rfind("WRONGTYPE", 0), 0u);
  EXPECT_FALSE(q.Next("text").ok());

  // A list that went away after the scan reads as empty.
  ASSERT_TRUE(q.AddEnd("k", Strings{"2"}).ok());
  auto all = q.GetAll({"k", "gone"});
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->at("k"), Strings{"2"});
  EXPECT_TRUE(all->at("gone").empty());
}

TEST_F(QueueStoreTest, BoundedHistoryKeepsTheNewest) {
  RedisQueueStore q(TestClient(address()), Prefix("frames"));
  // One push more than the bound: after the 21st, the trim to indexes 0..19 drops "1" at the tail,
  // which leaves "21" down to "2".
  for (int i = 1; i <= 21; ++i) {
    ASSERT_TRUE(q.AddFront("d", Strings{std::to_string(i)}).ok());
    ASSERT_TRUE(q.Trim("d", 20).ok());
  }
  const Strings h = q.Get("d").value();
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(h.front(), "21");
  EXPECT_EQ(h.back(), "2");
}

TEST_F(QueueStoreTest, EachElementGoesToOneTaker) {
  // Six takers share a client with a pool size of 4, so there are more threads than the pool size.
  auto client = TestClient(address(), 4);
  RedisQueueStore q(client, Prefix("work"));
  Strings items;
  for (int i = 0; i < 400; ++i) items.push_back(std::to_string(i));
  ASSERT_TRUE(q.AddEnd("jobs", items).ok());
  std::mutex mu;
  Strings taken;
  std::vector<std::thread> takers;
  for (int t = 0; t < 6; ++t) {
    takers.emplace_back([&] {
      for (;;) {
        // The pop runs outside the lock so that the takers really compete in Redis; the mutex
        // guards the shared vector alone.
        auto next = q.Next("jobs");
        if (!next.ok() || next->empty()) return;
        std::lock_guard lock(mu);
        taken.push_back(*next);
      }
    });
  }
  for (auto& t : takers) t.join();
  // The order in which threads record their items is arbitrary, so both sides are sorted. An
  // element lost or handed out twice would make the vectors differ.
  std::sort(taken.begin(), taken.end());
  std::sort(items.begin(), items.end());
  EXPECT_EQ(taken, items);
}

}  // namespace
}  // namespace crv::core::storage
