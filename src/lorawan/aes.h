#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "lorawan/identifiers.h"
#include "utils/errors/result.h"

// AES-128 and AES-CMAC on OpenSSL. The cipher and MAC implementations are fetched once per process
// and each thread keeps its own contexts, which are keyed anew on every call (every device has its
// own key).
namespace crv::lorawan {

// AES-CMAC (RFC 4493) over the concatenation of the parts.
Status AESCMAC(const AES128Key& key, std::initializer_list<std::span<const std::uint8_t>> parts,
               std::array<std::uint8_t, 16>& tag);

// AES-128 on each 16-byte block of in, on its own (no chaining); out may be in. Sizes must match
// and be a multiple of 16.
Status AESEncryptBlocks(const AES128Key& key, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out);
Status AESDecryptBlocks(const AES128Key& key, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out);

}  // namespace crv::lorawan
