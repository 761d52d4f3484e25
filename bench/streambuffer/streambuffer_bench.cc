// SendMsg into a full stream buffer from many producers, beside an uncontended mutex lock: the
// drop-oldest path that a slow monitoring server puts every message through.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "api/gateway/gateway.crv.h"
#include "common/alloc_counter.h"
#include "grpc/streambuffer/stream.h"

namespace {

using crv::api::gateway::Status;
using crv::rpc::streambuffer::NewStream;
using crv::rpc::streambuffer::Stream;

void BM_MutexLock(benchmark::State& state) {
  std::mutex mu;
  int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard l(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_MutexLock);

// The stream never runs, so after the first ten every call drops the oldest message.
void BM_SendMsgFull(benchmark::State& state) {
  static const std::shared_ptr<Stream<Status>> stream = NewStream<Status>(
      10,
      []() -> crv::Result<Stream<Status>::Handle> { return crv::utils::errors::New("unused"); });
  auto m = std::make_shared<const Status>();
  for (int i = 0; i < 20; ++i) stream->SendMsg(m);
  const auto before = crv::bench::Allocations();
  for (auto _ : state) stream->SendMsg(m);
  crv::bench::ReportAllocations(state, before);
  state.SetLabel("vs BM_MutexLock goal <= 3");
}
BENCHMARK(BM_SendMsgFull);
BENCHMARK(BM_SendMsgFull)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
