// A counter increment with one label from 8 threads, beside a bare atomic add; and a meter mark.

#include <benchmark/benchmark.h>

#include <atomic>

#include "metrics/meter/meter.h"
#include "metrics/metrics.h"

namespace {

std::atomic<uint64_t> bare{0};

void BM_BareAtomicAdd(benchmark::State& state) {
  for (auto _ : state) bare.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_BareAtomicAdd)->Threads(8);

crv::metrics::CounterVec& Vec() {
  static auto* v = new crv::metrics::CounterVec({.Name = "bench_total"}, {"message_type"});
  return *v;
}

// The label looked up at every increment, as handlers do.
void BM_CounterIncOneLabel(benchmark::State& state) {
  for (auto _ : state) Vec().WithLabelValues("UnconfirmedUp").Inc();
  state.SetLabel("vs BM_BareAtomicAdd goal <= 3");
}
BENCHMARK(BM_CounterIncOneLabel)->Threads(8);

void BM_CounterIncResolved(benchmark::State& state) {
  crv::metrics::Counter& c = Vec().WithLabelValues("JoinRequest");
  for (auto _ : state) c.Inc();
  state.SetLabel("vs BM_BareAtomicAdd");
}
BENCHMARK(BM_CounterIncResolved)->Threads(8);

void BM_MeterMark(benchmark::State& state) {
  static auto* m = new crv::metrics::meter::Meter;
  for (auto _ : state) m->Mark();
  state.SetLabel("vs BM_BareAtomicAdd");
}
BENCHMARK(BM_MeterMark)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
