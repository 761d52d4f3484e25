#pragma once

// Our Redis client on the redis-server bench/run starts, and key prefixes of a run's own.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/storage/redis/client.h"

namespace crv::bench {

// A client of CRV_REDIS_ADDRESS with at most pool_size connections (0: the client's default);
// null, with the benchmark skipped and told why, when the address is not set. Without a state
// nothing is skipped.
std::shared_ptr<core::storage::redis::Client> RedisClient(benchmark::State* state,
                                                          std::size_t pool_size = 0);

// "crvbench:" and the steady clock's count: runs never meet each other's keys.
std::string BenchPrefix();

}  // namespace crv::bench
