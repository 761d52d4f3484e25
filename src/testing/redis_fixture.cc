/*
 * Gives each test a Redis connection of its own and a unique key prefix. SetUp must succeed first:
 * it reads the server's address, connects and builds unique_, from which Prefix makes keys.
 * Command sends arguments over conn_ and copies the answer into a RedisReply; HGetAll and Exists
 * are built on it. Connection trouble becomes a test failure plus an error reply, so callers need
 * no null checks.
 */
#include "testing/redis_fixture.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace crv::test {

namespace {

RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::kError;
      break;
    // Integer and array replies return early because their value is not in str; nil and unknown
    // types return an empty kNil reply.
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      return out;
    default:
      return out;
  }
  out.str.assign(r->str, r->len);
  return out;
}

RedisReply ErrorReply(std::string text) {
  RedisReply r;
  r.type = RedisReply::Type::kError;
  r.str = std::move(text);
  return r;
}

}  // namespace

RedisTest::RedisTest() = default;

RedisTest::~RedisTest() {
  // Also frees a connection that was made but failed the check in SetUp.
  if (conn_ != nullptr) redisFree(conn_);
}

void RedisTest::SetUp() {
  const char* addr = std::getenv("CRV_REDIS_ADDRESS");
  if (addr == nullptr || *addr == '\0') {
    GTEST_FAIL() << "CRV_REDIS_ADDRESS is not set: run the tests through ./test.sh, which starts "
                    "redis-server";
  }
  address_ = addr;
  const auto colon = address_.rfind(':');
  ASSERT_NE(colon, std::string::npos) << "CRV_REDIS_ADDRESS is not host:port: " << address_;
  const std::string host = address_.substr(0, colon);
  const int port = std::atoi(address_.c_str() + colon + 1);
  conn_ = redisConnectWithTimeout(host.c_str(), port, timeval{5, 0});
  ASSERT_TRUE(conn_ != nullptr && conn_->err == 0)
      << "no redis-server at " << address_ << ": " << (conn_ ? conn_->errstr : "no memory");
  // Limits later commands to ten seconds, so a silent server fails the test instead of hanging it.
  redisSetTimeout(conn_, timeval{10, 0});

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The PID and random number keep apart parallel processes and repeated runs of the same test.
  std::random_device rd;
  unique_ =
      fmt::format("crvtest:{}.{}:{}-{:08x}", info->test_suite_name(), info->name(), getpid(), rd());
}

std::string RedisTest::Prefix(std::string_view name) const {
  return fmt::format("{}:{}", unique_, name);
}

RedisReply RedisTest::Command(const std::vector<std::string>& argv) {
  // Pointers into argv's strings, paired with explicit lengths, let arguments hold spaces or zero
  // bytes unharmed.
  std::vector<const char*> args;
  std::vector<std::size_t> lens;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  if (conn_ == nullptr) {
    ADD_FAILURE() << "no fixture connection";
    return ErrorReply("no connection");
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(conn_, static_cast<int>(args.size()), args.data(), lens.data()));
  if (r == nullptr) {
    ADD_FAILURE() << "fixture connection failed: " << conn_->errstr;
    return ErrorReply(conn_->errstr);
  }
  // Convert copies nested elements too, so the whole hiredis reply can be freed before returning.
  RedisReply out = Convert(r);
  freeReplyObject(r);
  return out;
}

RedisReply RedisTest::Command(std::initializer_list<std::string_view> argv) {
  // Passing a vector selects the other overload, which does the work.
  std::vector<std::string> args(argv.begin(), argv.end());
  return Command(args);
}

StringMap RedisTest::HGetAll(std::string_view key) {
  StringMap out;
  const RedisReply r = Command({"HGETALL", key});
  EXPECT_EQ(r.type, RedisReply::Type::kArray) << r.str;
  // HGETALL lists fields and values in turn: [a, 1, b, 2] becomes {a: 1, b: 2}. A missing key
  // gives an empty array, hence an empty map.
  for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    out[r.elements[i].str] = r.elements[i + 1].str;
  }
  return out;
}

bool RedisTest::Exists(std::string_view key) { return Command({"EXISTS", key}).integer == 1; }

}  // namespace crv::test
