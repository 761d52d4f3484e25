#include "core/storage/redis_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/redis_kv_store.h"
#include "core/storage/store_test_util.h"
#include "testing/redis_fixture.h"

namespace crv::core::storage {
namespace {

using namespace std::chrono_literals;

class RedisStoreTest : public test::RedisTest {
 protected:
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(RedisStoreTest, PrefixesEndInOneColon) {
  auto client = TestClient(address());
  EXPECT_EQ(RedisStore(client, "ns:device").prefix(), "ns:device:");
  EXPECT_EQ(RedisStore(client, "ns:device:").prefix(), "ns:device:");
}

TEST_F(RedisStoreTest, KeysFromOutsideAlwaysGetThePrefix) {
  auto client = TestClient(address());
  const std::string p = Prefix("gateway_id");
  RedisKVStore index(client, p);
  ASSERT_TRUE(index.Set("gw1", "announcement of gw1").ok());
  // A gateway named like gw1's full key must not reach it.
  const std::string hostile = p + ":gw1";
  auto got = index.Get(hostile);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(utils::errors::IsNotFound(got.error()));
  ASSERT_TRUE(index.Set(hostile, "the attacker's").ok());
  EXPECT_EQ(index.Get("gw1").value(), "announcement of gw1");
  EXPECT_EQ(Command({"GET", p + ":" + hostile}).str, "the attacker's");

  // A full key that Keys handed out is used as it is.
  auto keys = index.Keys("gw1");
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(*keys, std::vector<std::string>{p + ":gw1"});
  EXPECT_EQ(index.Get(Key::Full(keys->front())).value(), "announcement of gw1");
  // ... but one of another store still gets this store's prefix.
  RedisKVStore other(client, Prefix("other"));
  ASSERT_TRUE(other.Set(Key::Full(keys->front()), "x").ok());
  EXPECT_EQ(Command({"GET", Prefix("other") + ":" + keys->front()}).str, "x");
  EXPECT_EQ(index.Get("gw1").value(), "announcement of gw1");
}

TEST_F(RedisStoreTest, GlobCharactersInNamesAndPrefixesMatchThemselves) {
  auto client = TestClient(address());
  RedisKVStore services(client, Prefix("svc"));
  for (const char* k : {"router:r1", "broker:b1", "*:x", "[rb]*:y", "r\\:z", "?:w"}) {
    ASSERT_TRUE(services.Set(k, "1").ok());
  }
  const struct {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"*", {"*:x"}}, {"[rb]*", {"[rb]*:y"}},    {"r\\", {"r\\:z"}},
      {"?", {"?:w"}}, {"router", {"router:r1"}},
  };
  for (const auto& c : cases) {
    auto keys = services.Keys(EscapeGlob(c.name) + ":*");
    ASSERT_TRUE(keys.ok());
    std::vector<std::string> want;
    for (const auto& k : c.want) want.push_back(services.prefix() + k);
    EXPECT_EQ(*keys, want) << c.name;
  }
  // An unescaped pattern is a pattern: the owner decides.
  EXPECT_EQ(services.Keys("").value().size(), 6u);

  // A store whose prefix reads as a pattern lists its own keys only.
  RedisKVStore pattern(client, Prefix("p?"));
  RedisKVStore plain(client, Prefix("pa"));
  ASSERT_TRUE(pattern.Set("mine", "1").ok());
  ASSERT_TRUE(plain.Set("theirs", "1").ok());
  EXPECT_EQ(pattern.Keys("").value(), std::vector<std::string>{pattern.prefix() + "mine"});
  EXPECT_EQ(pattern.Count("").value(), 1u);
}

TEST_F(RedisStoreTest, CachedKeySet) {
  auto client = TestClient(address());
  RedisKVStore store(client, Prefix("devices"));
  for (const char* k : {"a:1", "a:2", "b:1"}) ASSERT_TRUE(store.Set(k, "v").ok());
  const std::string cache = Prefix("cache");

  ListOptions opts;
  opts.UseCache(cache, 60s);
  auto first = store.Keys("a:*", &opts);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Sorted(*first), Sorted({store.prefix() + "a:1", store.prefix() + "a:2"}));
  const auto ttl = Command({"TTL", cache}).integer;
  EXPECT_GT(ttl, 50);
  EXPECT_LE(ttl, 60);

  // From the set now, whatever the selector, and stale: the new key is not in it.
  ASSERT_TRUE(store.Set("a:3", "v").ok());
  const auto before = client->RoundTrips();
  auto second = store.Keys("b:*", &opts);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Sorted(*second), Sorted(*first));
  EXPECT_EQ(client->RoundTrips() - before, 2u);  // EXISTS and SMEMBERS, no scan
  EXPECT_EQ(store.Count("", &opts).value(), 2u);

  // A scan that finds nothing leaves no set behind; without a lifetime the set does not expire.
  ListOptions empty;
  empty.UseCache(Prefix("cache2"), 0s);
  Command({"SADD", Prefix("cache2"), "old"});
  Command({"EXPIRE", Prefix("cache2"), "0"});  // gone: the next call scans
  EXPECT_TRUE(store.Keys("none:*", &empty).value().empty());
  EXPECT_FALSE(Exists(Prefix("cache2")));
  EXPECT_EQ(store.Keys("b:*", &empty).value().size(), 1u);
  EXPECT_EQ(Command({"TTL", Prefix("cache2")}).integer, -1);

  // Without the cache option nothing is cached.
  EXPECT_EQ(store.Keys("").value().size(), 4u);
}

TEST_F(RedisStoreTest, PagingSortsByBytesAndWindows) {
  auto client = TestClient(address());
  RedisKVStore store(client, Prefix("page"));
  for (const char* k : {"dev2", "dev10", "dev1", "dev3", "dev20"}) {
    ASSERT_TRUE(store.Set(k, k).ok());
  }
  auto all = store.List("");
  ASSERT_TRUE(all.ok());
  std::vector<std::string> order;
  for (const auto& [k, v] : *all) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"dev1", "dev10", "dev2", "dev20", "dev3"}));

  const struct {
    std::uint64_t offset, limit;
    std::vector<std::string> want;
    std::uint64_t selected, limit_after;
  } cases[] = {
      {3, 10, {"dev20", "dev3"}, 2, 2},
      {0, 0, {"dev1", "dev10", "dev2", "dev20", "dev3"}, 5, 0},
      {1, 2, {"dev10", "dev2"}, 2, 2},
  };
  for (const auto& c : cases) {
    ListOptions opts;
    opts.offset = c.offset;
    opts.limit = c.limit;
    const auto before = client->RoundTrips();
    auto page = store.List("", &opts);
    ASSERT_TRUE(page.ok());
    std::vector<std::string> got;
    for (const auto& [k, v] : *page) got.push_back(k);
    EXPECT_EQ(got, c.want) << c.offset << "+" << c.limit;
    EXPECT_EQ(opts.GetTotalAndSelected(), std::make_pair(std::uint64_t{5}, c.selected));
    EXPECT_EQ(opts.limit, c.limit_after);
    EXPECT_EQ(client->RoundTrips() - before, 2u);  // one scan, one pipeline for the page
  }

  // A window past the end: no keys and no read; the total is written, selected is left as it was.
  ListOptions opts;
  opts.limit = 3;
  ASSERT_TRUE(store.List("", &opts).ok());
  ASSERT_EQ(opts.GetTotalAndSelected().second, 3u);
  for (std::uint64_t offset : {5, 9}) {
    opts.offset = offset;
    const auto before = client->RoundTrips();
    auto page = store.List("", &opts);
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(page->empty());
    EXPECT_EQ(opts.GetTotalAndSelected(), std::make_pair(std::uint64_t{5}, std::uint64_t{3}));
    EXPECT_EQ(client->RoundTrips() - before, 1u);
  }
}

TEST_F(RedisStoreTest, DeleteAndCount) {
  auto client = TestClient(address());
  RedisKVStore store(client, Prefix("del"));
  ASSERT_TRUE(store.Set("a", "1").ok());
  ASSERT_TRUE(store.Set("b", "1").ok());
  EXPECT_EQ(store.Count("").value(), 2u);
  EXPECT_TRUE(store.Delete("a").ok());
  EXPECT_TRUE(store.Delete("a").ok());  // gone already: no error
  EXPECT_EQ(store.Count("").value(), 1u);
  EXPECT_FALSE(Exists(store.prefix() + "a"));
}

}  // namespace
}  // namespace crv::core::storage
