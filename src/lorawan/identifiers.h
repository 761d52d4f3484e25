#pragma once

#include <fmt/format.h>

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/encoding/hex.h"
#include "utils/errors/result.h"

namespace crv::lorawan {

// Fixed-size byte values of the codec. Bytes are held in display order (most significant first);
// frames carry the identifiers reversed. Self is the concrete type, so that values of two
// different types never compare equal.
template <std::size_t N, typename Self>
struct FixedBytes {
  static constexpr std::size_t kSize = N;
  std::array<std::uint8_t, N> bytes{};

  constexpr FixedBytes() = default;
  constexpr explicit FixedBytes(const std::array<std::uint8_t, N>& b) : bytes(b) {}

  // Lower-case hex of every byte, zero bytes included.
  std::string String() const;
  std::string MarshalText() const { return String(); }

  friend bool operator==(const Self& a, const Self& b) { return a.bytes == b.bytes; }
};

// Text forms shared by the types that read text: hex digits of either case, exactly N bytes.
Status UnmarshalHexText(std::string_view text, std::span<std::uint8_t> out);
// Database values: a byte string (std::vector<std::uint8_t>) of exactly out.size() bytes, copied
// in display order.
Status ScanBytes(const std::any& src, std::span<std::uint8_t> out);

struct DevAddr : FixedBytes<4, DevAddr> {
  using FixedBytes::FixedBytes;

  // Least significant byte first.
  std::vector<std::uint8_t> MarshalBinary() const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  Status UnmarshalText(std::string_view text) { return UnmarshalHexText(text, bytes); }
  Status Scan(const std::any& src) { return ScanBytes(src, bytes); }
  // The top 7 bits of the address.
  std::uint8_t NwkID() const { return bytes[0] >> 1; }
};

struct EUI64 : FixedBytes<8, EUI64> {
  using FixedBytes::FixedBytes;

  // Least significant byte first.
  std::vector<std::uint8_t> MarshalBinary() const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  Status UnmarshalText(std::string_view text) { return UnmarshalHexText(text, bytes); }
  Status Scan(const std::any& src) { return ScanBytes(src, bytes); }
};

struct NetID : FixedBytes<3, NetID> {
  using FixedBytes::FixedBytes;

  Status UnmarshalText(std::string_view text) { return UnmarshalHexText(text, bytes); }
  // The low 7 bits of the NetID.
  std::uint8_t NwkID() const { return bytes[2] & 0x7f; }
};

struct DevNonce : FixedBytes<2, DevNonce> {
  using FixedBytes::FixedBytes;
};

struct AppNonce : FixedBytes<3, AppNonce> {
  using FixedBytes::FixedBytes;
};

struct AES128Key : FixedBytes<16, AES128Key> {
  using FixedBytes::FixedBytes;
  // A secret: logs and formatted text show "<redacted>"; String() gives the text.
  static constexpr bool kSecret = true;

  Status UnmarshalText(std::string_view text) { return UnmarshalHexText(text, bytes); }
  Status Scan(const std::any& src) { return ScanBytes(src, bytes); }
};

// Message integrity code, in the order it travels.
struct MIC : FixedBytes<4, MIC> {
  using FixedBytes::FixedBytes;
};

template <std::size_t N, typename Self>
std::string FixedBytes<N, Self>::String() const {
  return utils::encoding::HexEncode(bytes);
}

}  // namespace crv::lorawan

// A key formatted into a log line or an error text would leak; code that must show one asks for
// String().
template <>
struct fmt::formatter<crv::lorawan::AES128Key> : fmt::formatter<std::string_view> {
  auto format(const crv::lorawan::AES128Key&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("<redacted>", ctx);
  }
};
