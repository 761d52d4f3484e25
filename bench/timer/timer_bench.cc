// Setting and cancelling a timer, and handing a task to the worker pool, beside an uncontended
// mutex lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "utils/clock/clock.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace {

using namespace std::chrono_literals;

void BM_MutexLock(benchmark::State& state) {
  std::mutex mu;
  int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard l(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_MutexLock);

// A timer that never fires: the cost is the setting, the cancel and the service thread's share.
void BM_AfterCancel(benchmark::State& state) {
  static crv::utils::timer::Service timers(crv::utils::clock::SystemClock());
  for (auto _ : state) {
    auto t = timers.After(1h, [] {});
    benchmark::DoNotOptimize(t.Cancel());
  }
  state.SetLabel("vs BM_MutexLock");
}
BENCHMARK(BM_AfterCancel);
BENCHMARK(BM_AfterCancel)->Threads(4)->UseRealTime();

// A task that does nothing, submitted until the queue refuses, then drained.
void BM_TrySubmit(benchmark::State& state) {
  crv::utils::workers::Pool pool;
  int64_t refused = 0;
  for (auto _ : state) {
    if (!pool.TrySubmit([] {}).ok()) ++refused;
  }
  pool.Stop();
  state.counters["refused"] = static_cast<double>(refused);
  state.SetLabel("vs BM_MutexLock");
}
BENCHMARK(BM_TrySubmit);

}  // namespace

BENCHMARK_MAIN();
