/*
 * Builds a Redis client from a component's settings and probes the server with PING, blocking the
 * calling thread between failed tries.
 */
#include "cmd/redis.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/storage/redis/command.h"

namespace crv::cmd {

namespace redis = core::storage::redis;

std::size_t RedisPoolSize(const cpu_set_t& mask) {
  // An empty mask counts as one processor, so the pool never drops below 10; four processors give
  // 40.
  const int n = CPU_COUNT(&mask);
  return 10 * static_cast<std::size_t>(n > 0 ? n : 1);
}

std::size_t RedisPoolSize() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // On failure the mask is emptied again, which leads to the minimum pool of 10.
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) CPU_ZERO(&mask);
  return RedisPoolSize(mask);
}

std::shared_ptr<redis::Client> NewRedisClient(const config::Reader& settings,
                                              std::string_view component) {
  const std::string c(component);
  redis::Options o;
  o.address = settings.GetString(c + ".redis-address");
  o.password = settings.GetString(c + ".redis-password");
  o.db = static_cast<int>(settings.GetInt(c + ".redis-db"));
  o.pool_size = RedisPoolSize();
  return std::make_shared<redis::Client>(std::move(o));
}

Status ConnectRedis(redis::Client& client, utils::timer::Service& timers, log::Interface& ctx,
                    int retries, std::chrono::nanoseconds delay) {
  Status last;
  for (int i = 0; i < retries; ++i) {
    auto pong = client.Do(redis::Command{"PING"});
    if (pong.ok()) return {};
    last = pong.error();
    // On the timer service, so that a test's clock can move the waits along; set before the
    // warning, so that whoever reads the warning finds the wait under way.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    timers.After(delay, [&] {
      std::lock_guard lock(mu);
      done = true;
      // Notifying with mu still held keeps the waiter from leaving this iteration and destroying
      // cv during the call.
      cv.notify_all();
    });
    ctx.WithError(last.error())->Warn("Could not connect to Redis. Retrying...");
    std::unique_lock lock(mu);
    // The flag covers a timer that fired before this wait began, and spurious wakeups. A callback
    // that needed this thread to run would never come.
    cv.wait(lock, [&] { return done; });
  }
  return last;
}

}  // namespace crv::cmd
