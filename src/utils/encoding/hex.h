#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/errors/result.h"

// Hexadecimal: the text form of identifiers and keys, and the digits of escapes. The encoders and
// the checks are inline: identifiers are written and read on every message.
namespace crv::utils::encoding {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

enum class HexCase { kLower, kUpper };

// Writes exactly 2 * data.size() digits at out, first byte first.
inline void EncodeHexTo(char* out, std::span<const std::uint8_t> data,
                        HexCase c = HexCase::kLower) {
  const char* digits = c == HexCase::kUpper ? kHexUpper : kHexLower;
  for (const std::uint8_t b : data) {
    *out++ = digits[b >> 4];
    *out++ = digits[b & 15];
  }
}
inline void AppendHex(std::string& out, std::span<const std::uint8_t> data,
                      HexCase c = HexCase::kLower) {
  const std::size_t at = out.size();
  out.resize(at + 2 * data.size());
  EncodeHexTo(out.data() + at, data, c);
}
std::string HexEncode(std::span<const std::uint8_t> data, HexCase c = HexCase::kLower);

namespace hex_internal {
// Value of each digit, -1 for what is none.
inline constexpr std::array<std::int8_t, 256> kValue = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 16; ++i) {
    t[static_cast<unsigned char>(kHexLower[i])] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>(kHexUpper[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();
// The error of text that ValidateHex refuses.
Error InvalidHex(std::string_view text);
}  // namespace hex_internal

// Whether text is whole bytes of hex digits of either case. Fails on the first character that is
// no digit ("encoding/hex: invalid byte: U+0067 'g'"; a byte outside printable ASCII without the
// quoted character, so that the text stays valid UTF-8), then on an odd length
// ("encoding/hex: odd length hex string").
inline Status ValidateHex(std::string_view text) {
  bool digits = text.size() % 2 == 0;
  for (const char c : text) digits &= hex_internal::kValue[static_cast<unsigned char>(c)] >= 0;
  if (!digits) [[unlikely]]
    return hex_internal::InvalidHex(text);
  return {};
}
// Decodes text that ValidateHex accepted into text.size() / 2 bytes at out. Checking first lets a
// caller test the length it needs in between and leave its value untouched on any failure.
inline void DecodeValidHex(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    *out++ =
        static_cast<std::uint8_t>(hex_internal::kValue[static_cast<unsigned char>(text[i])] << 4 |
                                  hex_internal::kValue[static_cast<unsigned char>(text[i + 1])]);
  }
}

}  // namespace crv::utils::encoding
