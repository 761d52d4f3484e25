#pragma once

// The yardsticks' own Redis connection: plain hiredis to the redis-server bench/run starts.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

namespace crv::bench {

// Connects to CRV_REDIS_ADDRESS; null, with the benchmark skipped and told why, when there is
// none or it does not answer.
redisContext* DialRedis(benchmark::State& state);

}  // namespace crv::bench
