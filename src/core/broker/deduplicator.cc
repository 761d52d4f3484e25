#include "core/broker/deduplicator.h"

#include <openssl/evp.h>

#include <array>

#include "utils/encoding/hex.h"

namespace crv::core::broker {

std::string FrameKey(std::span<const std::uint8_t> frame) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int n = 0;
  EVP_Digest(frame.data(), frame.size(), digest.data(), &n, EVP_md5(), nullptr);
  std::string out;
  out.reserve(32);
  utils::encoding::AppendHex(out, digest);
  return out;
}

}  // namespace crv::core::broker
