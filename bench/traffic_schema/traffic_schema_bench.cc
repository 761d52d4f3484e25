// Encode and decode of the messages on the roads of traffic: a broker uplink as a router sends
// it, the deduplicated uplink with three gateways' metadata, and the handler's join answer,
// beside libprotobuf's generated classes for the same schema files. Encoding is meant to allocate
// once: the output.

#include <benchmark/benchmark.h>

#include <string>

#include "api/broker/broker.crv.h"
#include "api/handler/handler.crv.h"
#include "common/alloc_counter.h"

#ifdef CRV_BENCH_YARDSTICKS
#include "api/broker/broker.pb.h"
#include "api/handler/handler.pb.h"
#endif

namespace {

namespace api = crv::api;
namespace bk = crv::api::broker;
namespace hd = crv::api::handler;
namespace lw = crv::api::protocol::lorawan;

// A LoRaWAN data uplink with 24 bytes of application payload, the decoded Message of
// MakeDeduplicated. In the LoRaWAN layout it takes 37 bytes: 1 for MHDR, 7 for DevAddr, FCtrl and
// FCnt, 1 for FPort, 24 of payload and 4 of MIC. The Payload set beside it there has the same
// length.
api::protocol::Message MakeFrame() {
  api::protocol::Message m;
  lw::Message& f = m.MutableLoRaWAN();
  f.MHDR.MType = lw::MType::UNCONFIRMED_UP;
  f.MIC = {0xDE, 0xAD, 0xBE, 0xEF};
  lw::MACPayload& p = f.MutableMACPayload();
  p.FHDR.DevAddr.bytes = {0x26, 0x01, 0x23, 0x45};
  p.FHDR.FCtrl.ADR = true;
  p.FHDR.FCnt = 4242;
  p.FPort = 10;
  p.FRMPayload.assign(24, 0x5A);
  return m;
}

// i sets the gateways apart: MakeGateway(2) has an ID ending in 0702, Timestamp 2,000,000,125 and
// RSSI -99.5. Keep i to one digit: 10 would lengthen the ID by a character, and the encoded
// message with it.
api::gateway::RxMetadata MakeGateway(int i) {
  api::gateway::RxMetadata m;
  m.GatewayID = "eui-010203040506070" + std::to_string(i);
  m.GatewayTrusted = true;
  m.Timestamp = 2'000'000'123u + static_cast<std::uint32_t>(i);
  m.Time = 1'700'000'000'123'456'789;
  m.RfChain = 1;
  m.Channel = 5;
  m.Frequency = 868'100'000;
  m.RSSI = -97.5f - static_cast<float>(i);
  m.SNR = 7.25f;
  auto& a = m.Antennas.emplace_back();
  a.Antenna = 0;
  a.RSSI = -98.0f;
  a.SNR = 6.5f;
  auto& loc = m.Location.emplace();
  loc.Latitude = 52.37f;
  loc.Longitude = 4.89f;
  loc.Altitude = 12;
  return m;
}

api::protocol::RxMetadata MakeProtocolMetadata() {
  api::protocol::RxMetadata m;
  lw::Metadata& md = m.MutableLoRaWAN();
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  md.FCnt = 4242;
  md.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
  return m;
}

// For i = 1 the Identifier is "router-eu:rx1" and the Score 11. GatewayID is the one
// MakeGateway(0) builds, and the configured Timestamp lies 1,000,000 after that gateway's own
// (2,001,000,123 against 2,000,000,123).
bk::DownlinkOption MakeOption(int i) {
  bk::DownlinkOption o;
  o.Identifier = "router-eu:rx" + std::to_string(i);
  o.GatewayID = "eui-0102030405060700";
  o.Score = 10 + static_cast<std::uint32_t>(i);
  o.Deadline = 1'700'000'001'000'000'000;
  lw::TxConfiguration& tx = o.ProtocolConfiguration.MutableLoRaWAN();
  tx.DataRate = "SF7BW125";
  tx.CodingRate = "4/5";
  o.GatewayConfiguration.Timestamp = 2'001'000'123;
  o.GatewayConfiguration.Frequency = 868'100'000;
  o.GatewayConfiguration.Power = 14;
  o.GatewayConfiguration.PolarizationInversion = true;
  return o;
}

// Constants throughout, with no clock and no random ID, as in the other Make functions: each call
// builds an equal message, so benchmarks that build their own still work on the same data.
api::trace::Trace MakeTrace() {
  api::trace::Trace t;
  t.ID = "Zm9vYmFyYmF6cXV4MTIzNA";
  t.Time = 1'700'000'000'123'456'789;
  t.ServiceID = "router-eu";
  t.ServiceName = "router";
  t.Event = "receive";
  return t;
}

// One gateway and three downlink options, with scores 11, 12 and 13. Payload is filler, 37 bytes
// of 0x40, and not the encoding of MakeFrame.
bk::UplinkMessage MakeUplink() {
  bk::UplinkMessage m;
  m.Payload = std::vector<std::uint8_t>(37, 0x40);
  m.ProtocolMetadata = MakeProtocolMetadata();
  m.GatewayMetadata = MakeGateway(0);
  for (int i = 1; i <= 3; ++i) m.DownlinkOptions.push_back(MakeOption(i));
  m.Trace = api::runtime::Ptr<api::trace::Trace>(MakeTrace());
  return m;
}

// Gateways 0, 1 and 2 report the same Time, and ServerTime lies 100,000,000 after it. Message and
// Payload are set independently, so a longer FRMPayload in MakeFrame leaves Payload at 37 bytes.
bk::DeduplicatedUplinkMessage MakeDeduplicated() {
  bk::DeduplicatedUplinkMessage m;
  m.Payload = std::vector<std::uint8_t>(37, 0x40);
  m.Message = api::runtime::Ptr<api::protocol::Message>(MakeFrame());
  m.DevEUI = crv::core::types::DevEUI{{1, 2, 3, 4, 5, 6, 7, 8}};
  m.AppEUI = crv::core::types::AppEUI{{0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0, 0, 1}};
  m.AppID = "my-app";
  m.DevID = "my-device";
  m.ProtocolMetadata = MakeProtocolMetadata();
  for (int i = 0; i < 3; ++i) m.GatewayMetadata.push_back(MakeGateway(i));
  m.ServerTime = 1'700'000'000'223'456'789;
  m.Trace = api::runtime::Ptr<api::trace::Trace>(MakeTrace());
  return m;
}

// The 33 bytes of Payload are the length of a LoRaWAN join accept with a channel list: 1 of MHDR,
// 12 of fixed fields, 16 of CFList and 4 of MIC.
hd::DeviceActivationResponse MakeActivation() {
  hd::DeviceActivationResponse m;
  m.Payload = std::vector<std::uint8_t>(33, 0x20);
  m.DownlinkOption = MakeOption(1);
  lw::ActivationMetadata& am = m.ActivationMetadata.MutableLoRaWAN();
  am.AppEUI = crv::core::types::AppEUI{{0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0, 0, 1}};
  am.DevEUI = crv::core::types::DevEUI{{1, 2, 3, 4, 5, 6, 7, 8}};
  am.DevAddr = crv::core::types::DevAddr{{0x26, 0x01, 0x23, 0x45}};
  // The field must hold a key before the next line can reach its bytes through the arrow.
  am.NwkSKey = crv::core::types::NwkSKey{};
  am.NwkSKey->bytes.fill(0xAB);
  am.Rx1DROffset = 0;
  am.Rx2DR = 3;
  am.RxDelay = 1;
  am.CFList.emplace().Freq = {867'100'000, 867'300'000, 867'500'000, 867'700'000, 867'900'000};
  m.Trace = api::runtime::Ptr<api::trace::Trace>(MakeTrace());
  return m;
}

// Times m.Marshal() without the building of m, which the caller finishes before the loop starts
// the clock; a temporary passed as m lives until this call returns. Each pass makes a new string,
// so its allocation and release are timed too.
template <typename M>
void EncodeBench(benchmark::State& state, const M& m, const char* label) {
  // Read once m exists, so that the difference reported after the loop leaves out the allocations
  // that built it.
  const std::uint64_t before = crv::bench::Allocations();
  for (auto _ : state) {
    std::string b = m.Marshal();
    benchmark::DoNotOptimize(b.data());
  }
  crv::bench::ReportAllocations(state, before);
  state.SetLabel(label);
}

// M appears in no parameter, so callers have to name it. Each pass decodes into a new message: its
// construction and destruction are timed as well, and no storage is reused from the pass before.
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

// The label refers to its yardstick by text, so a rename of BM_PbEncodeBrokerUplink must be
// repeated here. That benchmark is registered only when CRV_BENCH_YARDSTICKS is defined.
void BM_CrvEncodeBrokerUplink(benchmark::State& state) {
  EncodeBench(state, MakeUplink(), "vs BM_PbEncodeBrokerUplink goal <= 1");
}
BENCHMARK(BM_CrvEncodeBrokerUplink);

void BM_CrvDecodeBrokerUplink(benchmark::State& state) {
  DecodeBench<bk::UplinkMessage>(state, MakeUplink().Marshal(),
                                 "vs BM_PbDecodeBrokerUplink goal <= 1");
}
BENCHMARK(BM_CrvDecodeBrokerUplink);

void BM_CrvEncodeDeduplicatedUplink(benchmark::State& state) {
  EncodeBench(state, MakeDeduplicated(), "vs BM_PbEncodeDeduplicatedUplink goal <= 1");
}
BENCHMARK(BM_CrvEncodeDeduplicatedUplink);

void BM_CrvDecodeDeduplicatedUplink(benchmark::State& state) {
  DecodeBench<bk::DeduplicatedUplinkMessage>(state, MakeDeduplicated().Marshal(),
                                             "vs BM_PbDecodeDeduplicatedUplink goal <= 1");
}
BENCHMARK(BM_CrvDecodeDeduplicatedUplink);

void BM_CrvEncodeActivationResponse(benchmark::State& state) {
  EncodeBench(state, MakeActivation(), "vs BM_PbEncodeActivationResponse goal <= 1");
}
BENCHMARK(BM_CrvEncodeActivationResponse);

void BM_CrvDecodeActivationResponse(benchmark::State& state) {
  DecodeBench<hd::DeviceActivationResponse>(state, MakeActivation().Marshal(),
                                            "vs BM_PbDecodeActivationResponse goal <= 1");
}
BENCHMARK(BM_CrvDecodeActivationResponse);

#ifdef CRV_BENCH_YARDSTICKS
// The same bytes through libprotobuf's classes.
template <typename P>
void PbEncodeBench(benchmark::State& state, const std::string& bytes) {
  // Filled by parsing the bytes of Marshal rather than field by field, so both libraries encode
  // the same content from one set of fixtures.
  P m;
  // A failed parse marks the benchmark as an error and the loop body then does not run, so bytes
  // that libprotobuf rejects give no timing.
  if (!m.ParseFromString(bytes)) state.SkipWithError("parse");
  const std::uint64_t before = crv::bench::Allocations();
  for (auto _ : state) {
    std::string b = m.SerializeAsString();
    benchmark::DoNotOptimize(b.data());
  }
  crv::bench::ReportAllocations(state, before);
}

// Makes P inside the loop, as DecodeBench does with M, so that both sides pay for construction and
// destruction.
template <typename P>
void PbDecodeBench(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    P m;
    bool ok = m.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
}

// ::broker is the namespace of libprotobuf's generated class; bk::UplinkMessage, which MakeUplink
// returns, is its counterpart in crv::api::broker.
void BM_PbEncodeBrokerUplink(benchmark::State& state) {
  PbEncodeBench<::broker::UplinkMessage>(state, MakeUplink().Marshal());
}
BENCHMARK(BM_PbEncodeBrokerUplink);

void BM_PbDecodeBrokerUplink(benchmark::State& state) {
  PbDecodeBench<::broker::UplinkMessage>(state, MakeUplink().Marshal());
}
BENCHMARK(BM_PbDecodeBrokerUplink);

void BM_PbEncodeDeduplicatedUplink(benchmark::State& state) {
  PbEncodeBench<::broker::DeduplicatedUplinkMessage>(state, MakeDeduplicated().Marshal());
}
BENCHMARK(BM_PbEncodeDeduplicatedUplink);

void BM_PbDecodeDeduplicatedUplink(benchmark::State& state) {
  PbDecodeBench<::broker::DeduplicatedUplinkMessage>(state, MakeDeduplicated().Marshal());
}
BENCHMARK(BM_PbDecodeDeduplicatedUplink);

void BM_PbEncodeActivationResponse(benchmark::State& state) {
  PbEncodeBench<::handler::DeviceActivationResponse>(state, MakeActivation().Marshal());
}
BENCHMARK(BM_PbEncodeActivationResponse);

void BM_PbDecodeActivationResponse(benchmark::State& state) {
  PbDecodeBench<::handler::DeviceActivationResponse>(state, MakeActivation().Marshal());
}
BENCHMARK(BM_PbDecodeActivationResponse);
#endif

}  // namespace

BENCHMARK_MAIN();
