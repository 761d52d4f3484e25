/*
 * Holds N raw bytes and converts them to and from hex text and binary. The all-zero value counts
 * as empty: it prints as an empty string, and empty text reads back as all zeros, so the two text
 * methods agree. Parsers report bad input through the returned Status.
 */
#pragma once

// Fixed-size identifier and key types for the generator's tests, with the members that generated
// code relies on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.h"
#include "utils/errors/result.h"

namespace crv::gentest {

// The error text is part of the type, so two uses with equal N but different messages cannot be
// mixed.
template <std::size_t N, const char* kLengthError>
class Fixed {
 public:
  static constexpr std::size_t kSize = N;
  std::array<std::uint8_t, N> bytes{};

  std::string String() const {
    if (IsEmpty()) return "";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    return s;
  }
  crv::Status UnmarshalText(std::string_view text) {
    if (text.empty()) {
      bytes = {};
      return {};
    }
    if (text.size() != 2 * N) return crv::utils::errors::New("wrong input length");
    std::array<std::uint8_t, N> b{};
    for (std::size_t i = 0; i < 2 * N; ++i) {
      int v = Nibble(text[i]);
      if (v < 0) return crv::utils::errors::New("invalid hex");
      // The high nibble comes first: for "a7" the byte goes 0, 10, then 10 << 4 | 7 = 167.
      b[i / 2] = static_cast<std::uint8_t>(b[i / 2] << 4 | v);
    }
    // Stored only after every digit has parsed, so a failed call keeps the old value.
    bytes = b;
    return {};
  }
  std::vector<std::uint8_t> Bytes() const { return {bytes.begin(), bytes.end()}; }
  crv::Status UnmarshalBinary(std::span<const std::uint8_t> data) {
    if (data.size() != N) return crv::utils::errors::New(kLengthError);
    std::memcpy(bytes.data(), data.data(), N);
    return {};
  }
  std::size_t Size() const { return N; }
  std::size_t MarshalTo(std::span<std::uint8_t> buf) const {
    std::memcpy(buf.data(), bytes.data(), std::min(N, buf.size()));
    return N;
  }
  // Unlike UnmarshalBinary, which keeps the old bytes on a wrong length, this leaves zeros behind.
  crv::Status Unmarshal(std::span<const std::uint8_t> data) {
    bytes = {};
    return UnmarshalBinary(data);
  }
  bool IsEmpty() const { return bytes == std::array<std::uint8_t, N>{}; }
  friend bool operator==(const Fixed&, const Fixed&) = default;

 private:
  static int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};

// Inline gives each array one address across translation units, which a pointer template argument
// needs to name the same type everywhere.
inline constexpr char kEUIError[] = "crv/core: Invalid length for EUI64";
inline constexpr char kAddrError[] = "crv/core: Invalid length for DevAddr";
inline constexpr char kKeyError[] = "crv/core: Invalid length for AES128Key";
inline constexpr char kNonceError[] = "crv/core: Invalid length for DevNonce";

using TestEUI = Fixed<8, kEUIError>;
using TestAddr = Fixed<4, kAddrError>;
using TestKey = Fixed<16, kKeyError>;
using TestNonce = Fixed<2, kNonceError>;

}  // namespace crv::gentest
