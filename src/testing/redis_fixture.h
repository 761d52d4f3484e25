#pragma once

// Tests against the redis-server that the test script starts (its address in CRV_REDIS_ADDRESS).
// Each test gets key prefixes of its own, so that tests run side by side on one server and a run
// never sees an earlier run's keys; nothing is ever flushed. A test that finds no server fails: it
// does not skip, so a missing service cannot pass for a green suite.
//
//   class MapStoreTest : public crv::test::RedisTest {};
//   TEST_F(MapStoreTest, Writes) {
//     auto client = ...Connect(address());
//     MapStore store(client, Prefix("devices"));
//     ...
//     EXPECT_EQ(HGetAll(Prefix("devices") + ":d1"), (crv::test::StringMap{{"name", "x"}}));
//   }

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

namespace crv::test {

// The same shape as the stores' field maps, so the two compare directly.
using StringMap = std::map<std::string, std::string, std::less<>>;

// A reply as the fixture's own connection reads it.
struct RedisReply {
  enum class Type { kNil, kString, kStatus, kError, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;  // string, status and error replies
  long long integer = 0;
  std::vector<RedisReply> elements;
};

class RedisTest : public ::testing::Test {
 protected:
  RedisTest();
  ~RedisTest() override;

  // Fails the test when CRV_REDIS_ADDRESS is unset or the server does not answer.
  void SetUp() override;

  // "127.0.0.1:port".
  const std::string& address() const { return address_; }
  // A key prefix of this test alone: "crvtest:<suite>.<test>:<pid>-<random>:<name>".
  std::string Prefix(std::string_view name) const;

  // Commands on the fixture's own connection, apart from the code under test, to set up and to
  // look at what is stored. A connection error fails the test and gives an error reply.
  RedisReply Command(std::initializer_list<std::string_view> argv);
  RedisReply Command(const std::vector<std::string>& argv);
  StringMap HGetAll(std::string_view key);
  bool Exists(std::string_view key);

 private:
  std::string address_;
  std::string unique_;
  redisContext* conn_ = nullptr;
};

}  // namespace crv::test
