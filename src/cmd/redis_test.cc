#include "cmd/redis.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/process/process.h"
#include "testing/redis_fixture.h"

namespace crv::cmd {
namespace {

namespace redis = core::storage::redis;

TEST(RedisPoolTest, TenPerProcessorOfTheMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : {0, 3, 5, 9}) CPU_SET(cpu, &mask);
  EXPECT_EQ(RedisPoolSize(mask), 40u);
  CPU_ZERO(&mask);
  CPU_SET(1, &mask);
  EXPECT_EQ(RedisPoolSize(mask), 10u);
  EXPECT_GE(RedisPoolSize(), 10u);
}

redis::Options Unreachable() {
  redis::Options o;
  o.address = "127.0.0.1:" + std::to_string(test::FreePort());
  o.dial_timeout = std::chrono::milliseconds(500);
  return o;
}

TEST(ConnectRedisTest, RetriesWaitOnTheTimerService) {
  test::ManualClock clock;
  utils::timer::Service timers(clock);
  test::LogCapture logs;
  redis::Client client(Unreachable());
  auto done = std::async(std::launch::async,
                         [&] { return ConnectRedis(client, timers, *logs.logger(), 3); });
  for (std::size_t warned = 1; warned <= 3; ++warned) {
    ASSERT_TRUE(test::Eventually(
        [&] { return logs.Count("Could not connect to Redis. Retrying...") == warned; }));
    // Without the clock's move the wait does not end.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(logs.Count("Could not connect to Redis. Retrying..."), warned);
    clock.Advance(std::chrono::milliseconds(1));
  }
  const Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(logs.Count("Could not connect to Redis. Retrying..."), 3u);
  for (const auto& e : logs.With("Could not connect to Redis. Retrying...")) {
    EXPECT_EQ(e.level, log::Level::kWarn);
    EXPECT_TRUE(e.Has("error"));
  }
}

class ConnectRedisServerTest : public test::RedisTest {};

TEST_F(ConnectRedisServerTest, AnsweringServerAtOnce) {
  test::ManualClock clock;
  utils::timer::Service timers(clock);
  test::LogCapture logs;
  redis::Options o;
  o.address = address();
  redis::Client client(o);
  EXPECT_TRUE(ConnectRedis(client, timers, *logs.logger()).ok());
  EXPECT_EQ(logs.Entries().size(), 0u);
}

}  // namespace
}  // namespace crv::cmd
