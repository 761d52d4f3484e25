#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/encoding/base64.h"
#include "utils/encoding/json_number.h"

// Small encodings the codec needs for its text and JSON forms.
namespace crv::lorawan::internal {

// Standard base64 with padding.
using utils::encoding::AppendBase64;
using utils::encoding::Base64Encode;

// JSON output. Keys and texts written by the codec never need escaping.
void AppendJSONBool(std::string& out, bool v);
using utils::encoding::AppendJSONInt;
using utils::encoding::AppendJSONUint;
// "text" with the quotes.
void AppendJSONText(std::string& out, std::string_view text);
// "key": with a comma in front unless first.
void AppendJSONKey(std::string& out, std::string_view key, bool first = false);

// Little-endian 24-bit values (frequencies in hundreds of Hz).
inline void PutUint24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}
inline std::uint32_t Uint24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

}  // namespace crv::lorawan::internal
