#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/errors/result.h"

// Hexadecimal: the text form of identifiers and keys, and the digits of escapes.
namespace crv::utils::encoding {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

enum class HexCase { kLower, kUpper };

// Writes exactly 2 * data.size() digits at out, first byte first.
void EncodeHexTo(char* out, std::span<const std::uint8_t> data, HexCase c = HexCase::kLower);
void AppendHex(std::string& out, std::span<const std::uint8_t> data, HexCase c = HexCase::kLower);
std::string HexEncode(std::span<const std::uint8_t> data, HexCase c = HexCase::kLower);

// Whether text is whole bytes of hex digits of either case. Fails on the first character that is
// no digit ("encoding/hex: invalid byte: U+0067 'g'"; a byte outside printable ASCII without the
// quoted character, so that the text stays valid UTF-8), then on an odd length
// ("encoding/hex: odd length hex string").
Status ValidateHex(std::string_view text);
// Decodes text that ValidateHex accepted into text.size() / 2 bytes at out. Checking first lets a
// caller test the length it needs in between and leave its value untouched on any failure.
void DecodeValidHex(std::string_view text, std::uint8_t* out);

}  // namespace crv::utils::encoding
