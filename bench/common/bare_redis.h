#pragma once

// The yardsticks' own Redis connection: plain hiredis to the redis-server bench/run starts.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstddef>
#include <string>
#include <vector>

namespace crv::bench {

// Connects to CRV_REDIS_ADDRESS; null, with the benchmark skipped and told why, when there is
// none or it does not answer.
redisContext* DialRedis(benchmark::State& state);

// HSET key with every (name, value) of fields, as hiredis argv; it points into key and fields.
struct Command {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;

  redisReply* Send(redisContext* c) {
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  }
};

template <class Fields>
Command HSet(const std::string& key, const Fields& fields) {
  Command cmd{{"HSET", key.c_str()}, {4, key.size()}};
  for (const auto& [k, v] : fields) {
    cmd.argv.push_back(k.data());
    cmd.lens.push_back(k.size());
    cmd.argv.push_back(v.data());
    cmd.lens.push_back(v.size());
  }
  return cmd;
}

}  // namespace crv::bench
