// Rate-limit checks beside an uncontended mutex lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "api/ratelimit/ratelimit.h"

namespace {

using crv::api::ratelimit::Registry;

void BM_MutexLock(benchmark::State& state) {
  std::mutex mu;
  int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard l(mu);
    // DoNotOptimize keeps the increment, so the lock guards real work.
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_MutexLock);

// Rates high enough that checks keep passing: the cost is the lookup and the take.
Registry& Shared() {
  // One registry serves all threads and both benchmarks; the static is initialised once, even when
  // threads arrive together.
  static Registry r(1'000'000'000, std::chrono::seconds(1));
  return r;
}

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < 10000; ++i) k.push_back("eui-" + std::to_string(1000000 + i * 7919));
    return k;
  }();
  return keys;
}

void BM_HotKey(benchmark::State& state) {
  const std::string key = "gateway-hot";
  for (auto _ : state) benchmark::DoNotOptimize(Shared().Wait(key));
  state.SetLabel("vs BM_MutexLock");
}
BENCHMARK(BM_HotKey);
// All eight threads take from the same key, which adds contention to the single-threaded figure
// above.
BENCHMARK(BM_HotKey)->Threads(8)->UseRealTime();

void BM_ManyKeys(benchmark::State& state) {
  const auto& keys = Keys();
  // Threads start 1237 keys apart, so they do not walk the list in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Shared().Wait(keys[i % keys.size()]));
    // 7 shares no factor with 10000, so a thread visits every key once before it repeats one.
    i += 7;
  }
  state.SetLabel("vs BM_MutexLock");
}
BENCHMARK(BM_ManyKeys)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
