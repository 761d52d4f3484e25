/*
 * Checks the set store against a test Redis server: byte order of members, membership, removal,
 * and how each read reports a set that is not there. The second test sets Get, Count, Contains and
 * GetAll side by side because they answer differently for a missing key.
 */
#include "core/storage/redis_set_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/store_test_util.h"
#include "testing/redis_fixture.h"

namespace crv::core::storage {
namespace {

using Strings = std::vector<std::string>;

class SetStoreTest : public test::RedisTest {};

TEST_F(SetStoreTest, MembersSortedByBytes) {
  RedisSetStore s(TestClient(address()), Prefix("set"));
  ASSERT_TRUE(s.Add("k", Strings{"b", "a10", "a2", "B"}).ok());
  // 'B' is 0x42 and 'a' is 0x61, so upper case sorts first; "a10" precedes "a2" because '1' is
  // below '2'.
  EXPECT_EQ(s.Get("k").value(), (Strings{"B", "a10", "a2", "b"}));
  EXPECT_EQ(s.Count("k").value(), 4);
  EXPECT_TRUE(s.Contains("k", "a2").value());
  EXPECT_FALSE(s.Contains("k", "a").value());
  // "none" was never added: SREM passes over it and the call still succeeds.
  ASSERT_TRUE(s.Remove("k", Strings{"b", "B", "none"}).ok());
  EXPECT_EQ(s.Get("k").value(), (Strings{"a10", "a2"}));
}

TEST_F(SetStoreTest, MissingSets) {
  RedisSetStore s(TestClient(address()), Prefix("set"));
  auto got = s.Get("missing");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), s.prefix() + "missing not found");
  auto n = s.Count("missing");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(s.Contains("missing", "x").value());
  // Adding or removing nothing is the server's error.
  EXPECT_FALSE(s.Add("k", Strings{}).ok());
  EXPECT_FALSE(s.Remove("k", Strings{}).ok());

  ASSERT_TRUE(s.Add("k", Strings{"2", "1"}).ok());
  auto all = s.GetAll({"k", "gone"});
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->at("k"), (Strings{"1", "2"}));
  EXPECT_TRUE(all->at("gone").empty());
  auto listed = s.List("");
  ASSERT_TRUE(listed.ok());
  // GetAll makes an entry for each key it is asked for, even "gone", while List starts from keys
  // the scan found, so just "k" appears.
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace crv::core::storage
