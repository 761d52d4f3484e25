// The uplink helpers on frame messages beside the codec alone on the same bytes, and the cost of
// recording trace events.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "api/protocol/lorawan/conversion.h"
#include "api/trace/trace.h"
#include "common/alloc_counter.h"
#include "lorawan/phy_payload.h"

namespace {

namespace codec = crv::lorawan;
namespace lorawanapi = crv::api::protocol::lorawan;
namespace trace = crv::api::trace;

// A 20-byte data uplink: header, frame header, port, 7 payload bytes and the code.
const std::vector<std::uint8_t> kFrame = {0x40, 0xf1, 0x7d, 0xbe, 0x49, 0x00, 0x02,
                                          0x00, 0x01, 0x95, 0x43, 0x78, 0x76, 0x10,
                                          0x20, 0x30, 0x2b, 0x11, 0xff, 0x0d};

codec::AES128Key KeyOf(std::uint8_t first) {
  codec::AES128Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i)
    k.bytes[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

const codec::AES128Key kNwkSKey = KeyOf(0x44);
const codec::AES128Key kAppSKey = KeyOf(0xec);

std::vector<std::uint8_t> SignedWire() {
  codec::PHYPayload p;
  if (!p.UnmarshalBinary(kFrame).ok() || !p.SetMIC(kNwkSKey).ok()) std::abort();
  return *p.MarshalBinary();
}

// The codec alone: decode, check the code, decrypt.
void BM_CodecUplinkPath(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = SignedWire();
  for (auto _ : state) {
    codec::PHYPayload p;
    if (!p.UnmarshalBinary(wire).ok() || !*p.ValidateMIC(kNwkSKey) ||
        !p.DecryptFRMPayload(kAppSKey).ok()) {
      state.SkipWithError("uplink path failed");
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CodecUplinkPath);

// The same work on the frame message that components pass around: each helper builds its codec
// frame from the message.
void BM_MessageUplinkPath(benchmark::State& state) {
  codec::PHYPayload decoded;
  if (!decoded.UnmarshalBinary(SignedWire()).ok()) std::abort();
  const lorawanapi::Message received = lorawanapi::MessageFromPHYPayload(decoded);
  for (auto _ : state) {
    lorawanapi::Message m = received;
    if (!lorawanapi::ValidateMIC(m, kNwkSKey).ok() ||
        !lorawanapi::DecryptFRMPayload(m, kAppSKey).ok()) {
      state.SkipWithError("uplink path failed");
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel("vs BM_CodecUplinkPath goal <= 1.3");
}
BENCHMARK(BM_MessageUplinkPath);

void BM_CodecDecode(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = SignedWire();
  for (auto _ : state) {
    codec::PHYPayload p;
    if (!p.UnmarshalBinary(wire).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CodecDecode);

// Raw bytes to frame message, as the router and broker do on every uplink.
void BM_MessageFromBytes(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = SignedWire();
  for (auto _ : state) {
    codec::PHYPayload p;
    if (!p.UnmarshalBinary(wire).ok()) state.SkipWithError("decode failed");
    lorawanapi::Message m = lorawanapi::MessageFromPHYPayload(std::move(p));
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel("vs BM_CodecDecode");
}
BENCHMARK(BM_MessageFromBytes);

// A road of ten events, as a message collects them between gateway and application.
void BM_WithEvent(benchmark::State& state) {
  trace::SetComponent("broker", "dev-broker");
  constexpr int kEvents = 10;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = crv::bench::Allocations();
    crv::api::runtime::Ptr<trace::Trace> t;
    for (int i = 0; i < kEvents; ++i) t = trace::WithEvent(std::move(t), "forward", "handler", i);
    allocations += crv::bench::Allocations() - before;
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  // Counted per 1e9 events and inverted as a rate: nanoseconds of CPU time per event.
  state.counters["ns/event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEvents) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/event"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kEvents);
}
BENCHMARK(BM_WithEvent);

}  // namespace

BENCHMARK_MAIN();
