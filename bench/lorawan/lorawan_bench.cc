// The uplink path of the codec beside the bare OpenSSL cost of the same cryptographic work.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/cmac_yardstick.h"
#include "lorawan/phy_payload.h"

namespace {

using crv::lorawan::AES128Key;
using crv::lorawan::PHYPayload;

// A 20-byte data uplink: header, frame header, port, 7 payload bytes and the code.
const std::vector<std::uint8_t> kFrame = {0x40, 0xf1, 0x7d, 0xbe, 0x49, 0x00, 0x02,
                                          0x00, 0x01, 0x95, 0x43, 0x78, 0x76, 0x10,
                                          0x20, 0x30, 0x2b, 0x11, 0xff, 0x0d};

AES128Key KeyOf(std::uint8_t first) {
  AES128Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i)
    k.bytes[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

const AES128Key kNwkSKey = KeyOf(0x44);
const AES128Key kAppSKey = KeyOf(0xec);

PHYPayload SignedFrame() {
  PHYPayload p;
  if (!p.UnmarshalBinary(kFrame).ok() || !p.SetMIC(kNwkSKey).ok()) std::abort();
  return p;
}

void BM_BareCmac(benchmark::State& state) {
  // B0 and the 16 message bytes, as the code of the frame covers them.
  std::array<std::uint8_t, 32> msg{};
  msg[0] = 0x49;
  msg[15] = 16;
  std::copy(kFrame.begin(), kFrame.end() - 4, msg.begin() + 16);
  crv::bench::BareCmac(state, kNwkSKey.bytes, msg);
}
BENCHMARK(BM_BareCmac);

void BM_BareKeystream(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Seven payload bytes take one block of key stream.
  std::array<std::uint8_t, 16> a{};
  a[0] = 0x01;
  a[15] = 1;
  std::array<std::uint8_t, 16> s{};
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, kAppSKey.bytes.data(), nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, s.data(), &len, a.data(), static_cast<int>(a.size()));
    benchmark::DoNotOptimize(s);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_BareKeystream);

void BM_DecodeUplink(benchmark::State& state) {
  for (auto _ : state) {
    PHYPayload p;
    if (!p.UnmarshalBinary(kFrame).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel("vs BM_BareCmac goal <= 1");
}
BENCHMARK(BM_DecodeUplink);

void BM_ValidateMIC(benchmark::State& state) {
  const PHYPayload p = SignedFrame();
  for (auto _ : state) {
    auto ok = p.ValidateMIC(kNwkSKey);
    if (!ok.ok() || !*ok) state.SkipWithError("no match");
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel("vs BM_BareCmac goal <= 1.5");
}
BENCHMARK(BM_ValidateMIC);

void BM_DecryptFRMPayload(benchmark::State& state) {
  PHYPayload p = SignedFrame();
  for (auto _ : state) {
    // The transform is its own inverse, so the frame may go back and forth.
    if (!p.DecryptFRMPayload(kAppSKey).ok()) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel("vs BM_BareKeystream goal <= 1.5");
}
BENCHMARK(BM_DecryptFRMPayload);

void BM_UplinkPath(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = *SignedFrame().MarshalBinary();
  for (auto _ : state) {
    PHYPayload p;
    if (!p.UnmarshalBinary(wire).ok() || !*p.ValidateMIC(kNwkSKey) ||
        !p.DecryptFRMPayload(kAppSKey).ok()) {
      state.SkipWithError("uplink path failed");
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel("vs BM_BareCmac");
}
BENCHMARK(BM_UplinkPath);

}  // namespace

BENCHMARK_MAIN();
