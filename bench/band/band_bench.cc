// Plan lookups, time on air and the uplink JSON beside the cost of one AES-CMAC and of a general
// JSON library writing the same uplink.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/alloc_counter.h"
#include "common/cmac_yardstick.h"
#include "core/band/frequency_plan.h"
#include "core/types/app_messages.h"
#include "utils/toa/toa.h"

#ifdef CRV_BENCH_YARDSTICKS
#include <nlohmann/json.hpp>
#endif

namespace {

namespace band = crv::core::band;
namespace types = crv::core::types;

// Default settings, used to build the tables and again in each Get below, so the lookups ask for
// plans under the settings the tables were built with.
const band::FixedConfig kSettings;

// Builds the plan tables on the first call and returns the same US plan from then on.
// Function-local statics are initialised once, in the order they are reached, so the tables exist
// before Get looks in them. Benchmarks call this ahead of their loop, which keeps the building out
// of the measured time.
const band::FrequencyPlan& Tables() {
  static const bool once = [] {
    (void)band::InitializeTables(kSettings);
    return true;
  }();
  (void)once;
  // A copy of the plan with static lifetime, so the returned reference stays valid for the whole
  // run.
  static const band::FrequencyPlan us = *band::Get("US_902_928", kSettings);
  return us;
}

// One AES-CMAC over a frame's B0 block and 16 message bytes, as the codec's MIC computes it.
void BM_BandCmac(benchmark::State& state) {
  // Key bytes count up from 0x44 for i = 0 to 0x53 for i = 15.
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x44 + i);
  // Two AES blocks: bytes 0 to 15 are B0, bytes 16 to 31 the message. B0 starts with 0x49 and ends
  // with the message length, 16; the address, counter and direction bytes between stay zero.
  std::array<std::uint8_t, 32> msg{};
  msg[0] = 0x49;
  msg[15] = 16;
  crv::bench::BareCmac(state, key, msg);
}
BENCHMARK(BM_BandCmac);

void BM_GuessPlan(benchmark::State& state) {
  Tables();
  // The mask in the loop relies on there being four entries: i & 3 runs 0, 1, 2, 3, 0 and so on. A
  // longer or shorter list needs another way to wrap.
  const std::uint64_t freqs[] = {868'100'000, 904'600'000, 923'200'000, 480'300'000};
  std::size_t i = 0;
  // Read after Tables(), so that allocations made while building the tables are not charged to the
  // lookups.
  const std::uint64_t before = crv::bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(band::Guess(freqs[i++ & 3]));
  crv::bench::ReportAllocations(state, before);
  state.SetLabel("vs BM_BandCmac goal <= 1");
}
BENCHMARK(BM_GuessPlan);

void BM_GetPlan(benchmark::State& state) {
  Tables();
  const std::uint64_t before = crv::bench::Allocations();
  for (auto _ : state) {
    // The result lives for one iteration, so destroying it is timed together with the lookup.
    auto p = band::Get("RU_864_870", kSettings);
    benchmark::DoNotOptimize(p);
  }
  crv::bench::ReportAllocations(state, before);
  state.SetLabel("vs BM_BandCmac goal <= 1");
}
BENCHMARK(BM_GetPlan);

// The RX1 frequency and data rate of an uplink on the last channel of a 72-channel plan.
void BM_RX1Lookup(benchmark::State& state) {
  const band::FrequencyPlan& us = Tables();
  // Channels are indexed from 0, so 71 is the last of 72. Reading the frequency here leaves only
  // the two RX1 lookups in the loop.
  const std::int64_t up = us.UplinkChannels[71].Frequency;
  const std::uint64_t before = crv::bench::Allocations();
  for (auto _ : state) {
    auto f = us.GetRX1Frequency(up);
    // Both lookups run in each iteration, so the goal in the label applies to their sum.
    auto dr = us.GetRX1DataRate(4, 1);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(dr);
  }
  crv::bench::ReportAllocations(state, before);
  state.SetLabel("vs BM_BandCmac goal <= 1");
}
BENCHMARK(BM_RX1Lookup);

void BM_TimeOnAir(benchmark::State& state) {
  const std::uint64_t before = crv::bench::Allocations();
  for (auto _ : state) {
    // The data rate and coding rate are passed as text each time, so whatever reading them costs
    // is part of the result.
    auto t = crv::utils::toa::ComputeLoRa(20, "SF7BW125", "4/5");
    benchmark::DoNotOptimize(t);
  }
  crv::bench::ReportAllocations(state, before);
  state.SetLabel("vs BM_BandCmac goal <= 1");
}
BENCHMARK(BM_TimeOnAir);

// A typical uplink: 10 payload fields, 3 gateways.
types::UplinkMessage TypicalUplink() {
  types::UplinkMessage up;
  up.AppID = "my-application";
  up.DevID = "sensor-0042";
  up.HardwareSerial = "0004A30B001C0530";
  up.FPort = 1;
  up.FCnt = 1234;
  up.PayloadRaw = std::vector<std::uint8_t>{0x01, 0x67, 0x00, 0xd7, 0x02, 0x68, 0x50,
                                            0x03, 0x73, 0x27, 0x7f, 0x04, 0x02, 0x01};
  // Seven numbers, two booleans and one string. The library benchmark copies just these three
  // types into its document, so a field of another type would need a branch there too.
  up.PayloadFields = {{"temperature_1", 21.5},
                      {"relative_humidity_2", 40.0},
                      {"barometric_pressure_3", 1013.1},
                      {"analog_in_4", 2.57},
                      {"battery", 3.61},
                      {"led", true},
                      {"status", "ok"},
                      {"counter", 1234.0},
                      {"lux", 312.0},
                      {"motion", false}};
  up.Metadata.Time = types::BuildTime(1'700'000'000'123'456'789);
  up.Metadata.Frequency = 868.1f;
  up.Metadata.Modulation = "LORA";
  up.Metadata.DataRate = "SF7BW125";
  // 61,696,000 ns is 61.696 ms; the library benchmark writes it as the nanosecond count.
  up.Metadata.Airtime = std::chrono::nanoseconds(61'696'000);
  up.Metadata.CodingRate = "4/5";
  for (int i = 0; i < 3; ++i) {
    types::GatewayMetadata gw;
    gw.GtwID = "eui-b827ebfffe87bd2" + std::to_string(i);
    // The gateways differ slightly: timestamps end in 0, 1 and 2, RSSI runs -57, -58, -59 and SNR
    // 9.25, 8.25, 7.25.
    gw.Timestamp = 2'000'000'000u + static_cast<std::uint32_t>(i);
    gw.Time = types::BuildTime(1'700'000'000'100'000'000 + i);
    gw.Channel = static_cast<std::uint32_t>(i);
    gw.RSSI = -57.0f - static_cast<float>(i);
    gw.SNR = 9.25f - static_cast<float>(i);
    gw.RFChain = 1;
    gw.LocationMetadata = {52.3731f, 4.8922f, 12, 0, ""};
    up.Metadata.Gateways.push_back(gw);
  }
  return up;
}

void BM_UplinkJSON(benchmark::State& state) {
  const types::UplinkMessage up = TypicalUplink();
  std::string out;
  for (auto _ : state) {
    // AppendJSON adds to the end of the string, so without this the text would grow with each
    // iteration. The string is declared outside the loop so that its buffer can be reused.
    out.clear();
    types::AppendJSON(out, up);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
#ifdef CRV_BENCH_YARDSTICKS
  // The label names a benchmark that exists only when the yardsticks are compiled in.
  state.SetLabel("vs BM_UplinkJSONLibrary goal <= 0.5");
#endif
}
BENCHMARK(BM_UplinkJSON);

#ifdef CRV_BENCH_YARDSTICKS
// The same members in the same order, dumped from a ready document (its building not counted).
void BM_UplinkJSONLibrary(benchmark::State& state) {
  const types::UplinkMessage up = TypicalUplink();
  using nlohmann::ordered_json;
  // ordered_json keeps members in the order they are inserted; the plain json type would sort them
  // by key.
  ordered_json doc;
  doc["app_id"] = up.AppID;
  doc["dev_id"] = up.DevID;
  doc["hardware_serial"] = up.HardwareSerial;
  doc["port"] = up.FPort;
  doc["counter"] = up.FCnt;
  // Ready base64 text, not derived from up.PayloadRaw: a change to the bytes in TypicalUplink must
  // be repeated here.
  doc["payload_raw"] = "AWcA1wJoUANzJ38EAgE=";
  ordered_json fields = ordered_json::object();
  for (const auto& [k, v] : up.PayloadFields) {
    // get_if returns null unless the variant holds that type, so at most one of the three branches
    // stores a value.
    if (auto* d = std::get_if<double>(&v.value)) fields[k] = *d;
    if (auto* b = std::get_if<bool>(&v.value)) fields[k] = *b;
    if (auto* s = std::get_if<std::string>(&v.value)) fields[k] = *s;
  }
  doc["payload_fields"] = fields;
  ordered_json md;
  md["time"] = up.Metadata.Time.MarshalText();
  // The library stores the float as a double, so 868.1f is dumped as 868.0999755859375. The two
  // benchmarks' byte counts may differ for this reason.
  md["frequency"] = up.Metadata.Frequency;
  md["modulation"] = up.Metadata.Modulation;
  md["data_rate"] = up.Metadata.DataRate;
  md["airtime"] = up.Metadata.Airtime.count();
  md["coding_rate"] = up.Metadata.CodingRate;
  ordered_json gws = ordered_json::array();
  for (const auto& gw : up.Metadata.Gateways) {
    ordered_json g;
    g["gtw_id"] = gw.GtwID;
    g["timestamp"] = gw.Timestamp;
    g["time"] = gw.Time.MarshalText();
    g["channel"] = gw.Channel;
    g["rssi"] = gw.RSSI;
    g["snr"] = gw.SNR;
    g["rf_chain"] = gw.RFChain;
    g["latitude"] = gw.LocationMetadata.Latitude;
    g["longitude"] = gw.LocationMetadata.Longitude;
    g["altitude"] = gw.LocationMetadata.Altitude;
    gws.push_back(g);
  }
  md["gateways"] = gws;
  doc["metadata"] = md;
  std::string out;
  for (auto _ : state) {
    // dump() builds a new string each time, so its allocation is timed, whereas BM_UplinkJSON
    // keeps one buffer.
    out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_UplinkJSONLibrary);
#endif

}  // namespace

BENCHMARK_MAIN();
