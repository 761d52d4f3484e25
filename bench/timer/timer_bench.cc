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

// A task that does nothing, from one thread and from eight at once, on one pool of the default
// sizes: its threads keep up or the queue refuses ("refused": refusals per iteration; they cost
// less). BM_TrySubmitAdmitted submits again until its task is taken: the cost of an admitted task,
// which the pace of the pool's threads bounds when the submitters outrun them. The goal is 500 ns
// a submit from either.
void Submit(benchmark::State& state, bool until_admitted) {
  static crv::utils::workers::Pool pool;
  int64_t refused = 0;
  for (auto _ : state) {
    while (!pool.TrySubmit([] {}).ok()) {
      ++refused;
      if (!until_admitted) break;
    }
  }
  state.counters["refused"] =
      benchmark::Counter(static_cast<double>(refused) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  state.SetLabel("vs BM_MutexLock");
}

void BM_TrySubmit(benchmark::State& state) { Submit(state, false); }
BENCHMARK(BM_TrySubmit);
BENCHMARK(BM_TrySubmit)->Threads(8)->UseRealTime();

void BM_TrySubmitAdmitted(benchmark::State& state) { Submit(state, true); }
BENCHMARK(BM_TrySubmitAdmitted);
BENCHMARK(BM_TrySubmitAdmitted)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
