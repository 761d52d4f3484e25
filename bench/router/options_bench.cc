// Downlink scheduling decisions of the router beside sorting 64 scored options.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/band/config.h"
#include "core/router/downlink_options.h"
#include "utils/timer/timer.h"

namespace {

using crv::core::router::gateway::Gateway;

// Sorts a fresh copy of the same 64 score and string pairs in each iteration; the copy is timed
// with the sort.
void BM_SortScores64(benchmark::State& state) {
  std::vector<std::pair<std::uint32_t, std::string>> records;
  for (std::uint32_t i = 0; i < 64; ++i) {
    // The product wraps at 32 bits, which scatters the scores yet repeats them in every run: i =
    // 0, 1, 2 give 0, 761, 226.
    records.emplace_back((i * 2654435761u) % 1000, std::string(32, static_cast<char>('a' + i % 26)));
  }
  for (auto _ : state) {
    // Sorting records in place would hand every later iteration input already in order.
    auto copy = records;
    std::sort(copy.begin(), copy.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SortScores64);

// Shared by the schedule's sync, the first reservation and the uplink's timestamp, so all three
// lie on one time line.
constexpr std::uint32_t kT = 1'000'000'000;

std::shared_ptr<Gateway> Holding64(crv::utils::timer::Service& timers) {
  auto gw = Gateway::New(crv::log::Noop(), "gw-1", timers);
  auto st = std::make_shared<crv::api::gateway::Status>();
  st->FrequencyPlan = "EU_863_870";
  (void)gw->HandleStatus(st, true);
  gw->schedule().Sync(kT);
  // Starts run from kT to kT + 6'300'000, each 50'000 long with a gap of 50'000 after it, so none
  // overlap.
  for (std::uint32_t i = 0; i < 64; ++i) (void)gw->schedule().GetOption(kT + i * 100'000, 50'000);
  return gw;
}

// A data uplink on a gateway that holds 64 reservations: two options built, scored and reserved.
void BM_BuildDownlinkOptions(benchmark::State& state) {
  crv::utils::timer::Service timers(crv::utils::clock::SystemClock());
  crv::core::band::FixedConfig plans;
  crv::api::router::UplinkMessage up;
  auto& md = up.ProtocolMetadata.MutableLoRaWAN();
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  up.GatewayMetadata.Frequency = 868'100'000;
  up.GatewayMetadata.Timestamp = kT;
  up.GatewayMetadata.RSSI = -100;
  up.GatewayMetadata.SNR = 7;
  // Declared outside the loop so that the previous gateway is released by the assignment while
  // timing is paused.
  std::shared_ptr<Gateway> gw;
  for (auto _ : state) {
    state.PauseTiming();
    // A new gateway each time, or reservations from earlier iterations would pile up beyond the
    // 64.
    gw = Holding64(timers);
    state.ResumeTiming();
    benchmark::DoNotOptimize(crv::core::router::BuildDownlinkOptions(up, false, *gw, "r1", plans));
  }
  state.SetLabel("vs BM_SortScores64 goal <= 2");
}
BENCHMARK(BM_BuildDownlinkOptions);

}  // namespace

BENCHMARK_MAIN();
