/*
 * Runs the text store against a server reached through the fixture, checking stored values, exact
 * error texts and that refused writes leave the data alone. Each test makes its own store under a
 * prefix, and raw commands set up or read back what the store's own calls do not cover.
 */
#include "core/storage/redis_kv_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/storage/redis/errors.h"
#include "core/storage/store_test_util.h"
#include "testing/redis_fixture.h"

namespace crv::core::storage {
namespace {

class KVStoreTest : public test::RedisTest {};

TEST_F(KVStoreTest, GetSetAndNotFound) {
  RedisKVStore store(TestClient(address()), Prefix("kv"));
  // The length is given because the text holds a zero byte: a, NUL, b, CR, LF make 5. From the
  // pointer alone the string would stop after the a.
  const std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(store.Set("k", binary).ok());
  EXPECT_EQ(store.Get("k").value(), binary);
  // TTL answers -1 for a key that exists and has no expiry.
  EXPECT_EQ(Command({"TTL", store.prefix() + "k"}).integer, -1);

  // A missing key and one that holds "" both read as not found.
  ASSERT_TRUE(store.Set("empty", "").ok());
  for (const char* k : {"empty", "missing"}) {
    auto got = store.Get(k);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), store.prefix() + k + " not found");
  }
  // Other errors pass through as the server gave them.
  Command({"RPUSH", store.prefix() + "list", "x"});
  // Searching backwards from position 0 can match only at the start, so this checks the message's
  // prefix.
  EXPECT_EQ(store.Get("list").error().message().rfind("WRONGTYPE", 0), 0u);
}

TEST_F(KVStoreTest, CreateAndUpdateCheckTheKey) {
  RedisKVStore store(TestClient(address()), Prefix("kv"));
  ASSERT_TRUE(store.Create("k", "1").ok());
  auto again = store.Create("k", "2");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), store.prefix() + "k already exists");
  // The refused Create must leave the first value in place.
  EXPECT_EQ(store.Get("k").value(), "1");

  auto missing = store.Update("nope", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), store.prefix() + "nope not found");
  EXPECT_FALSE(Exists(store.prefix() + "nope"));
  ASSERT_TRUE(store.Update("k", "3").ok());
  EXPECT_EQ(store.Get("k").value(), "3");
}

TEST_F(KVStoreTest, GetAllFailsOnAKeyThatWentAway) {
  RedisKVStore store(TestClient(address()), Prefix("kv"));
  ASSERT_TRUE(store.Set("a", "1").ok());
  ASSERT_TRUE(store.Set("b", "2").ok());
  auto all = store.List("");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // The missing key sits between two present ones: a single nil fails the call, and the
  // neighbours' values are not returned.
  auto gone = store.GetAll({"a", "gone", "b"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(redis::IsNil(gone.error()));
  EXPECT_EQ(gone.error().message(), "redis: nil");
}

}  // namespace
}  // namespace crv::core::storage
