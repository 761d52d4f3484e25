/*
 * Opens the plain hiredis connection from an address of the form host:port in the environment, and
 * turns each failure into a skipped benchmark and a null return. The caller owns the context it
 * gets.
 */
#include "common/bare_redis.h"

#include <cstdlib>
#include <string>

namespace crv::bench {

redisContext* DialRedis(benchmark::State& state) {
  const char* env = std::getenv("CRV_REDIS_ADDRESS");
  if (env == nullptr) {
    state.SkipWithError("CRV_REDIS_ADDRESS is not set: bench/run starts redis-server");
    return nullptr;
  }
  const std::string addr = env;
  const auto colon = addr.rfind(':');
  redisContext* c =
      redisConnect(addr.substr(0, colon).c_str(), std::atoi(addr.c_str() + colon + 1));
  if (c == nullptr || c->err != 0) {
    state.SkipWithError("no redis-server answers at CRV_REDIS_ADDRESS");
    // hiredis reports a failed connect through err on an allocated context, which still has to be
    // freed.
    if (c != nullptr) redisFree(c);
    return nullptr;
  }
  return c;
}

}  // namespace crv::bench
