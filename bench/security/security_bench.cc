// Component tokens beside bare OpenSSL ECDSA over the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace {

using crv::utils::security::PrivateKey;

// Holds one P-256 key, a token signed with it and a bare signature over the same bytes, so the
// token benchmarks and their yardsticks share key and input.
struct Fixture {
  Fixture() {
    key = PrivateKey(EVP_EC_gen("P-256"));
    pub = crv::utils::security::PublicPEM(key).value();
    token = crv::utils::security::BuildJWT("my-router", std::chrono::seconds(20), key).value();
    // A token reads header.payload.signature, and the signature covers what stands before the last
    // dot: "h.p.s" gives "h.p".
    signed_part = token.substr(0, token.rfind('.'));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A DER signature for P-256 takes at most 72 bytes, so 80 is enough. OpenSSL reads len as the
    // room available and writes back the actual length, to which der is then cut.
    der.resize(80);
    size_t len = der.size();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    der.resize(len);
    EVP_MD_CTX_free(ctx);
  }
  PrivateKey key;
  std::string pub, token, signed_part, der;
};

// Built at the first call, which each benchmark makes before its loop, so key generation is not
// timed.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_BareSign(benchmark::State& state) {
  auto& f = F();
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Set anew in each pass, because EVP_DigestSign overwrites it. A shorter signature, say 70
    // bytes, would otherwise leave too little room for a following one of 71.
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, f.key.get());
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(f.signed_part.data()),
                   f.signed_part.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(len);
  }
}
BENCHMARK(BM_BareSign);

void BM_BareVerify(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The key pair includes the public half, so it serves for verification too.
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.key.get());
    int ok = EVP_DigestVerify(
        ctx, reinterpret_cast<const unsigned char*>(f.der.data()), f.der.size(),
        reinterpret_cast<const unsigned char*>(f.signed_part.data()), f.signed_part.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BareVerify);

void BM_BuildJWT(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto t = crv::utils::security::BuildJWT("my-router", std::chrono::seconds(20), f.key);
    benchmark::DoNotOptimize(t);
  }
  state.SetLabel("vs BM_BareSign goal <= 1.2");
}
BENCHMARK(BM_BuildJWT);

void BM_ValidateJWT(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto c = crv::utils::security::ValidateJWT(f.token, f.pub);
    if (!c.ok()) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(c);
  }
  state.SetLabel("vs BM_BareVerify goal <= 1.3");
}
BENCHMARK(BM_ValidateJWT);

void BM_ValidateJWTParsedKey(benchmark::State& state) {
  auto& f = F();
  // Parsed once, outside the loop, where BM_ValidateJWT passes PEM text on each call. The goal is
  // tighter accordingly, 1.1 against 1.3.
  const PrivateKey key = crv::utils::security::ParseECPublicKeyPEM(f.pub).value();
  for (auto _ : state) {
    auto c = crv::utils::security::ValidateJWT(f.token, key, std::chrono::system_clock::now());
    if (!c.ok()) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(c);
  }
  state.SetLabel("vs BM_BareVerify goal <= 1.1");
}
BENCHMARK(BM_ValidateJWTParsedKey);

}  // namespace

BENCHMARK_MAIN();
