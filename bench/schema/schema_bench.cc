// Encode and decode of a reception record rich in metadata and of a LoRaWAN frame message, beside
// libprotobuf's generated classes for the same schema files.

#include <benchmark/benchmark.h>

#include <string>

#include "api/gateway/gateway.crv.h"
#include "api/protocol/lorawan/lorawan.crv.h"

#ifdef CRV_BENCH_YARDSTICKS
#include "api/gateway/gateway.pb.h"
#include "api/protocol/lorawan/lorawan.pb.h"
#endif

namespace {

namespace gw = crv::api::gateway;
namespace lw = crv::api::protocol::lorawan;

// Every RxMetadata benchmark starts from this record, so encoders and decoders of both libraries
// work on the same values.
gw::RxMetadata MakeRxMetadata() {
  gw::RxMetadata m;
  m.GatewayID = "eui-0102030405060708";
  m.GatewayTrusted = true;
  m.Timestamp = 2'000'000'123;
  m.Time = 1'700'000'000'123'456'789;
  m.RfChain = 1;
  m.Channel = 5;
  m.Frequency = 868'100'000;
  m.RSSI = -97.5f;
  m.SNR = 7.25f;
  // Four repeated submessages that differ in index and signal: Antenna runs from 0 to 3 and RSSI
  // from -98 to -101.
  for (int i = 0; i < 4; ++i) {
    auto& a = m.Antennas.emplace_back();
    a.Antenna = static_cast<std::uint32_t>(i);
    a.Channel = 5;
    a.RSSI = -98.0f - static_cast<float>(i);
    a.ChannelRSSI = -99.5f;
    a.RSSIStandardDeviation = 0.5f;
    a.FrequencyOffset = -1234;
    a.SNR = 6.5f;
    a.EncryptedTime = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    a.FineTime = 123'456'789;
  }
  // The location is optional, and emplace makes it present before its fields are filled in.
  auto& loc = m.Location.emplace();
  loc.Latitude = 52.37f;
  loc.Longitude = 4.89f;
  loc.Altitude = 12;
  loc.Source = gw::LocationMetadata_LocationSource::GPS;
  return m;
}

lw::Message MakeMessage() {
  lw::Message m;
  m.MHDR.MType = lw::MType::UNCONFIRMED_UP;
  // A fixed value, not computed from the frame's contents.
  m.MIC = {0xDE, 0xAD, 0xBE, 0xEF};
  lw::MACPayload p;
  p.FHDR.DevAddr.bytes = {0x26, 0x01, 0x23, 0x45};
  p.FHDR.FCtrl.ADR = true;
  p.FHDR.FCnt = 4242;
  // One option without a payload and one with a single byte, so both the empty and the filled case
  // are encoded.
  p.FHDR.FOpts.push_back({2, {}});
  p.FHDR.FOpts.push_back({3, {7}});
  p.FPort = 10;
  p.FRMPayload.assign(24, 0x5A);
  // The payload is moved into its alternative of the message, so p must not be used after this
  // line.
  m.Payload = lw::Message_MACPayload{crv::api::runtime::Ptr<lw::MACPayload>(std::move(p))};
  return m;
}

// The caller builds m once, outside the timed loop. Each pass makes a new string, so its
// allocation and release are part of the measured time, as they are in PbEncodeBench.
template <typename M>
void EncodeBench(benchmark::State& state, const M& m, const char* label) {
  for (auto _ : state) {
    std::string b = m.Marshal();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetLabel(label);
}

// M appears in no parameter, so callers must name it. A new M in each pass makes decoding start
// from an empty message, with no capacity left from the pass before; constructing and destroying
// it are timed too.
template <typename M>
void DecodeBench(benchmark::State& state, const std::string& bytes, const char* label) {
  for (auto _ : state) {
    M m;
    auto st = m.Unmarshal(bytes);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(label);
}

void BM_CrvEncodeRxMetadata(benchmark::State& state) {
  EncodeBench(state, MakeRxMetadata(), "vs BM_PbEncodeRxMetadata goal <= 1");
}
BENCHMARK(BM_CrvEncodeRxMetadata);

void BM_CrvDecodeRxMetadata(benchmark::State& state) {
  // The record is built and encoded while the argument is evaluated, before timing starts, and the
  // temporary string lives until DecodeBench returns.
  DecodeBench<gw::RxMetadata>(state, MakeRxMetadata().Marshal(),
                              "vs BM_PbDecodeRxMetadata goal <= 1");
}
BENCHMARK(BM_CrvDecodeRxMetadata);

void BM_CrvEncodeMessage(benchmark::State& state) {
  EncodeBench(state, MakeMessage(), "vs BM_PbEncodeMessage goal <= 1");
}
BENCHMARK(BM_CrvEncodeMessage);

void BM_CrvDecodeMessage(benchmark::State& state) {
  DecodeBench<lw::Message>(state, MakeMessage().Marshal(), "vs BM_PbDecodeMessage goal <= 1");
}
BENCHMARK(BM_CrvDecodeMessage);

#ifdef CRV_BENCH_YARDSTICKS
// The same bytes through libprotobuf's classes.
template <typename P>
void PbEncodeBench(benchmark::State& state, const std::string& bytes) {
  // Filling the message by parsing gives it the content of the other side's record without setting
  // each field again. This happens once, before the loop.
  P m;
  // An error reported before the loop makes it run no iterations, so a failed parse yields an
  // error and not a time for an empty message.
  if (!m.ParseFromString(bytes)) state.SkipWithError("parse");
  for (auto _ : state) {
    std::string b = m.SerializeAsString();
    benchmark::DoNotOptimize(b.data());
  }
}

// Takes a new message in each pass, as DecodeBench does, so neither side gains from reused memory.
template <typename P>
void PbDecodeBench(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    P m;
    bool ok = m.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
}

void BM_PbEncodeRxMetadata(benchmark::State& state) {
  PbEncodeBench<::gateway::RxMetadata>(state, MakeRxMetadata().Marshal());
}
BENCHMARK(BM_PbEncodeRxMetadata);

void BM_PbDecodeRxMetadata(benchmark::State& state) {
  // The input comes from the other library's Marshal, so both decoders read identical bytes.
  PbDecodeBench<::gateway::RxMetadata>(state, MakeRxMetadata().Marshal());
}
BENCHMARK(BM_PbDecodeRxMetadata);

void BM_PbEncodeMessage(benchmark::State& state) {
  PbEncodeBench<::lorawan::Message>(state, MakeMessage().Marshal());
}
BENCHMARK(BM_PbEncodeMessage);

void BM_PbDecodeMessage(benchmark::State& state) {
  PbDecodeBench<::lorawan::Message>(state, MakeMessage().Marshal());
}
BENCHMARK(BM_PbDecodeMessage);
#endif

}  // namespace

BENCHMARK_MAIN();
