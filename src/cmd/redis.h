#pragma once

// The Redis connection of the components that keep state: one client per process, its pool sized
// by the processors the process may run on, and a start-up that waits for the server.

#include <sched.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "config/reader.h"
#include "core/storage/redis/client.h"
#include "log/log.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"

namespace crv::cmd {

inline constexpr int kRedisConnectRetries = 10;
inline constexpr std::chrono::seconds kRedisConnectRetryDelay{1};

// Ten connections per processor of the mask (at least one processor).
std::size_t RedisPoolSize(const cpu_set_t& mask);
// RedisPoolSize of the processors this process may run on.
std::size_t RedisPoolSize();

// The client of the component's "redis-address", "redis-password" and "redis-db".
std::shared_ptr<core::storage::redis::Client> NewRedisClient(const config::Reader& settings,
                                                             std::string_view component);

// Sends PING up to retries times; after each failure the warning "Could not connect to Redis.
// Retrying..." and a wait of delay on timers (also after the last). The last error when every
// PING failed.
Status ConnectRedis(core::storage::redis::Client& client, utils::timer::Service& timers,
                    log::Interface& ctx, int retries = kRedisConnectRetries,
                    std::chrono::nanoseconds delay = kRedisConnectRetryDelay);

}  // namespace crv::cmd
