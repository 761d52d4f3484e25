#pragma once

// The fixed-size identifiers, keys and nonces: EUIs, device addresses, AES-128 keys, join nonces
// and the network identifier. Each holds its bytes in display order (first byte most significant)
// and has a text form (upper-case hex, empty for the zero value), a binary form (the bytes as they
// are) and the operations that generated message code calls (Size, MarshalTo, Unmarshal).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/result.h"

namespace crv::core::types {

// "wrong input length": a text of neither zero nor twice the value's size in characters.
const Error& ErrInvalidLength();

// Reads text as n bytes of hexadecimal (either case): empty text gives n zero bytes, any length
// other than 2n fails with ErrInvalidLength, a non-hex character with the hex decoder's error
// naming it ("encoding/hex: invalid byte: U+0047 'G'").
Result<std::vector<std::uint8_t>> ParseHEX(std::string_view text, std::size_t n);

namespace detail {

// Decodes text into out (out.size() bytes) by the rules of ParseHEX without allocating; out is only
// written on success.
Status DecodeHEXInto(std::string_view text, std::span<std::uint8_t> out);
// Upper-case hex of bytes appended to out; nothing for all-zero bytes.
void AppendHEX(std::string& out, std::span<const std::uint8_t> bytes);
// "crv/core: Invalid length for <name>", one value per name.
const Error& LengthError(std::string_view name);

// The representation and rules shared by a group of types: its size, the name in its length error,
// whether it has IsEmpty and whether its values are secrets.
template <std::size_t N, bool HasIsEmpty, bool Secret = false>
struct Family {
  static constexpr std::size_t kSize = N;
  static constexpr bool kHasIsEmpty = HasIsEmpty;
  static constexpr bool kSecret = Secret;
};

struct EUI64Family : Family<8, true> {
  static constexpr std::string_view kName = "EUI64";
};
struct DevAddrFamily : Family<4, true> {
  static constexpr std::string_view kName = "DevAddr";
};
struct AES128KeyFamily : Family<16, true, true> {
  static constexpr std::string_view kName = "AES128Key";
};
struct DevNonceFamily : Family<2, false> {
  static constexpr std::string_view kName = "DevNonce";
};
struct AppNonceFamily : Family<3, false> {
  static constexpr std::string_view kName = "AppNonce";
};
struct NetIDFamily : Family<3, true> {
  static constexpr std::string_view kName = "NetID";
};

// Tags that make members of a family distinct types. The base type of a family uses the family
// itself as its tag.
struct AppEUITag;
struct DevEUITag;
struct AppKeyTag;
struct AppSKeyTag;
struct NwkSKeyTag;

}  // namespace detail

template <class FamilyT, class Tag>
struct FixedBytes;

using EUI64 = FixedBytes<detail::EUI64Family, detail::EUI64Family>;
using AppEUI = FixedBytes<detail::EUI64Family, detail::AppEUITag>;
using DevEUI = FixedBytes<detail::EUI64Family, detail::DevEUITag>;
using DevAddr = FixedBytes<detail::DevAddrFamily, detail::DevAddrFamily>;
using AES128Key = FixedBytes<detail::AES128KeyFamily, detail::AES128KeyFamily>;
using AppKey = FixedBytes<detail::AES128KeyFamily, detail::AppKeyTag>;
using AppSKey = FixedBytes<detail::AES128KeyFamily, detail::AppSKeyTag>;
using NwkSKey = FixedBytes<detail::AES128KeyFamily, detail::NwkSKeyTag>;
using DevNonce = FixedBytes<detail::DevNonceFamily, detail::DevNonceFamily>;
using AppNonce = FixedBytes<detail::AppNonceFamily, detail::AppNonceFamily>;
using NetID = FixedBytes<detail::NetIDFamily, detail::NetIDFamily>;

struct DevAddrPrefix;

namespace detail {
DevAddr WithPrefix(const DevAddr& addr, const DevAddrPrefix& prefix);
DevAddr Mask(const DevAddr& addr, int bits);
bool HasPrefix(const DevAddr& addr, const DevAddrPrefix& prefix);
}  // namespace detail

// One fixed-size value. An aggregate: DevAddr{{0x26, 0x01, 0x1B, 0x2C}} builds one.
template <class FamilyT, class Tag>
struct FixedBytes {
  static constexpr std::size_t kSize = FamilyT::kSize;
  // Keys: logs and formatted text show "<redacted>"; only String() and the other forms give the
  // bytes.
  static constexpr bool kSecret = FamilyT::kSecret;

  std::array<std::uint8_t, kSize> bytes{};

  // Upper-case hex, first byte first; empty text for the zero value.
  std::string String() const {
    std::string out;
    AppendTo(out);
    return out;
  }
  // Appends the text of String to out.
  void AppendTo(std::string& out) const { detail::AppendHEX(out, bytes); }

  // Reads the text form (see ParseHEX); the value is unchanged on error.
  Status UnmarshalText(std::string_view text) { return detail::DecodeHEXInto(text, bytes); }

  std::vector<std::uint8_t> Bytes() const { return {bytes.begin(), bytes.end()}; }

  // Takes exactly kSize bytes; any other length fails with the length error and leaves the value.
  Status UnmarshalBinary(std::span<const std::uint8_t> data) {
    if (data.size() != kSize) return detail::LengthError(FamilyT::kName);
    std::memcpy(bytes.data(), data.data(), kSize);
    return {};
  }

  std::size_t Size() const { return kSize; }

  // Copies the bytes to the start of buf (only as many as fit) and returns kSize.
  std::size_t MarshalTo(std::span<std::uint8_t> buf) const {
    std::memcpy(buf.data(), bytes.data(), std::min(kSize, buf.size()));
    return kSize;
  }

  // As UnmarshalBinary, but the value is zero after a failure.
  Status Unmarshal(std::span<const std::uint8_t> data) {
    bytes = {};
    return UnmarshalBinary(data);
  }

  bool IsEmpty() const requires(FamilyT::kHasIsEmpty) {
    return bytes == std::array<std::uint8_t, kSize>{};
  }

  // Between a member of a family and its base type (AppEUI <-> EUI64, AppKey <-> AES128Key, ...),
  // by copying the bytes: EUI64(app_eui), AppEUI(eui).
  template <class OtherTag>
  requires(!std::same_as<OtherTag, Tag> &&
           (std::same_as<Tag, FamilyT> || std::same_as<OtherTag, FamilyT>)) explicit constexpr
  operator FixedBytes<FamilyT, OtherTag>() const {
    return FixedBytes<FamilyT, OtherTag>{bytes};
  }

  // Device addresses only: placing an address in a prefix (see dev_addr_prefix.h).
  // The address with its leading prefix.Length bits taken from the prefix's address.
  DevAddr WithPrefix(const DevAddrPrefix& prefix) const
      requires(std::same_as<FamilyT, detail::DevAddrFamily>) {
    return detail::WithPrefix(*this, prefix);
  }
  // The address with every bit after the leading `bits` bits cleared.
  DevAddr Mask(int bits) const requires(std::same_as<FamilyT, detail::DevAddrFamily>) {
    return detail::Mask(*this, bits);
  }
  // Whether the address lies inside the prefix.
  bool HasPrefix(const DevAddrPrefix& prefix) const
      requires(std::same_as<FamilyT, detail::DevAddrFamily>) {
    return detail::HasPrefix(*this, prefix);
  }

  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  // By the bytes in display order, so ordered maps sort by the text form.
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

Result<EUI64> ParseEUI64(std::string_view text);
Result<DevAddr> ParseDevAddr(std::string_view text);
Result<AES128Key> ParseAES128Key(std::string_view text);

}  // namespace crv::core::types

template <class F, class T>
struct std::hash<crv::core::types::FixedBytes<F, T>> {
  std::size_t operator()(const crv::core::types::FixedBytes<F, T>& v) const noexcept {
    // FNV-1a: the values are short and often already random.
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : v.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

// The text form, except for keys: a key formatted into a log line or an error text would leak,
// so code that must show one asks for String().
template <class F, class T>
struct fmt::formatter<crv::core::types::FixedBytes<F, T>> : fmt::formatter<std::string_view> {
  auto format(const crv::core::types::FixedBytes<F, T>& v, fmt::format_context& ctx) const {
    if constexpr (F::kSecret) {
      return fmt::formatter<std::string_view>::format("<redacted>", ctx);
    } else {
      return fmt::formatter<std::string_view>::format(v.String(), ctx);
    }
  }
};
