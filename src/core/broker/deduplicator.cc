#include "core/broker/deduplicator.h"

#include <openssl/evp.h>

#include <array>

#include "utils/encoding/hex.h"

namespace crv::core::broker {

namespace {

// Fetched once: an implicit fetch on every digest costs more than the digest of a frame.
const EVP_MD* Md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string FrameKey(std::span<const std::uint8_t> frame) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int n = 0;
  thread_local DigestCtx d;
  const EVP_MD* md = Md5();
  if (md == nullptr || d.ctx == nullptr || EVP_DigestInit_ex2(d.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(d.ctx, frame.data(), frame.size()) != 1 ||
      EVP_DigestFinal_ex(d.ctx, digest.data(), &n) != 1) {
    // The one-shot form, as before, should the kept context fail.
    EVP_Digest(frame.data(), frame.size(), digest.data(), &n, EVP_md5(), nullptr);
  }
  std::string out;
  out.reserve(32);
  utils::encoding::AppendHex(out, digest);
  return out;
}

}  // namespace crv::core::broker
