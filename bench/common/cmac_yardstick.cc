/*
 * Times OpenSSL's CMAC over one message for a list of 16-byte keys, with one fetched algorithm and
 * one context shared by the whole run. The single-key form wraps its key in a one-element array
 * and runs the same loop.
 */
#include "cmac_yardstick.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

namespace crv::bench {

void BareCmac(benchmark::State& state, std::span<const std::uint8_t, 16> key,
              std::span<const std::uint8_t> msg) {
  const std::array<std::uint8_t, 16> keys[] = {[&] {
    std::array<std::uint8_t, 16> k{};
    std::copy(key.begin(), key.end(), k.begin());
    return k;
  }()};
  BareCmac(state, keys, msg);
}

void BareCmac(benchmark::State& state, std::span<const std::array<std::uint8_t, 16>> keys,
              std::span<const std::uint8_t> msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  // The length 0 makes OpenSSL take strlen of the name, 11 here. The cipher is set once; each
  // EVP_MAC_init below changes only the key.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(ctx, params);
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    for (const auto& key : keys) {
      std::size_t len = 0;
      EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
      EVP_MAC_update(ctx, msg.data(), msg.size());
      EVP_MAC_final(ctx, tag.data(), &len, tag.size());
      benchmark::DoNotOptimize(tag);
    }
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

}  // namespace crv::bench
