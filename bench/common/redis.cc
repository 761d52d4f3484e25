/*
 * Builds the project's Redis client from the address in the environment and makes key prefixes
 * from the steady clock.
 */
#include "common/redis.h"

#include <chrono>
#include <cstdlib>

namespace crv::bench {

std::shared_ptr<core::storage::redis::Client> RedisClient(benchmark::State* state,
                                                          std::size_t pool_size) {
  const char* address = std::getenv("CRV_REDIS_ADDRESS");
  if (address == nullptr) {
    // A caller without a benchmark state has only the null return to tell it that the address is
    // missing.
    if (state != nullptr)
      state->SkipWithError("CRV_REDIS_ADDRESS is not set: bench/run starts redis-server");
    return nullptr;
  }
  core::storage::redis::Options o;
  o.address = address;
  o.pool_size = pool_size;
  return std::make_shared<core::storage::redis::Client>(o);
}

std::string BenchPrefix() {
  return "crvbench:" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace crv::bench
