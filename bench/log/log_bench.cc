// One info entry with five fields through the process logger's layers (level counter, adapter,
// core logger, fan-out behind level filters): filtered out by the console level, and written to
// the JSON-lines file, beside fprintf of the same line to the same file.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/alloc_counter.h"
#include "log/adapter/adapter.h"
#include "log/handlers/cli/cli.h"
#include "log/handlers/json/json.h"
#include "log/prometheus/prometheus.h"

namespace {

using crv::log::Level;

std::shared_ptr<crv::log::Interface> ProcessLogger(Level console_level,
                                                   std::shared_ptr<crv::log::Handler> file) {
  std::vector<std::shared_ptr<crv::log::Handler>> outputs;
  std::FILE* null = std::fopen("/dev/null", "w");
  outputs.push_back(std::make_shared<crv::log::LevelFilter>(
      console_level, std::make_shared<crv::log::handlers::cli::Handler>(null, false)));
  if (file) outputs.push_back(std::make_shared<crv::log::LevelFilter>(Level::kInfo, file));
  auto core = std::make_shared<crv::log::Logger>(
      Level::kDebug, std::make_shared<crv::log::Multi>(std::move(outputs)));
  return crv::log::prometheus::Wrap(crv::log::adapter::Wrap(core));
}

void LogOne(crv::log::Interface& log, int64_t i) {
  log.Info("Handled uplink", {{"AppID", "test-app"},
                              {"DevID", "device-1"},
                              {"FCnt", i},
                              {"Duration", std::chrono::microseconds(1234)},
                              {"GatewayID", "eui-0102030405060708"}});
}

void BM_FilteredInfoFiveFields(benchmark::State& state) {
  auto log = ProcessLogger(Level::kWarn, nullptr);
  std::uint64_t before = crv::bench::Allocations();
  int64_t i = 0;
  for (auto _ : state) LogOne(*log, ++i);
  state.counters["allocs_per_entry"] = static_cast<double>(crv::bench::Allocations() - before) /
                                       static_cast<double>(state.iterations());
  state.SetLabel("vs BM_FprintfLine");
}
BENCHMARK(BM_FilteredInfoFiveFields);

std::string TempFile(const char* name) { return std::string("/tmp/crv_bench_") + name + ".log"; }

void BM_JSONFileInfoFiveFields(benchmark::State& state) {
  std::string path = TempFile("json");
  {
    auto file = crv::log::handlers::json::Handler::Open(path);
    if (!file.ok()) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    auto log = ProcessLogger(Level::kWarn, *file);
    int64_t i = 0;
    for (auto _ : state) LogOne(*log, ++i);
  }
  std::remove(path.c_str());
  state.SetLabel("vs BM_FprintfLine");
}
BENCHMARK(BM_JSONFileInfoFiveFields);

// The same line by hand: the yardstick. The file output flushes every line, so the flushed
// variant is the fair comparison; the buffered one shows what the flush costs.
void Fprintf(benchmark::State& state, bool flush) {
  std::string path = TempFile(flush ? "fprintf_flushed" : "fprintf");
  std::FILE* f = std::fopen(path.c_str(), "a");
  int64_t i = 0;
  for (auto _ : state) {
    std::fprintf(f,
                 "{\"fields\":{\"AppID\":\"%s\",\"DevID\":\"%s\",\"Duration\":%lld,\"FCnt\":%lld,"
                 "\"GatewayID\":\"%s\"},\"level\":\"info\",\"timestamp\":\"%s\","
                 "\"message\":\"%s\"}\n",
                 "test-app", "device-1", 1234000LL, static_cast<long long>(++i),
                 "eui-0102030405060708", "2026-12-21T18:42:01.123456789Z", "Handled uplink");
    if (flush) std::fflush(f);
  }
  std::fclose(f);
  std::remove(path.c_str());
}
void BM_FprintfLine(benchmark::State& state) { Fprintf(state, false); }
BENCHMARK(BM_FprintfLine);
void BM_FprintfLineFlushed(benchmark::State& state) {
  Fprintf(state, true);
  state.SetLabel("vs BM_FprintfLine");
}
BENCHMARK(BM_FprintfLineFlushed);

}  // namespace

BENCHMARK_MAIN();
