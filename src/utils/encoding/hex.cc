/*
 * Encodes bytes as hex text and, for text that ValidateHex has refused, scans it again to name the
 * cause.
 */
#include "utils/encoding/hex.h"

#include "utils/errors/errors.h"

namespace crv::utils::encoding {

std::string HexEncode(std::span<const std::uint8_t> data, HexCase c) {
  std::string out;
  AppendHex(out, data, c);
  return out;
}

namespace hex_internal {

Error InvalidHex(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kValue[c] >= 0) continue;
    if (c >= 0x20 && c < 0x7f) {
      return utils::errors::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch);
    }
    return utils::errors::Errorf("encoding/hex: invalid byte: U+{:04X}", c);
  }
  // Reached only when each character is a digit, so refused text such as "abc" can only be of odd
  // length.
  return utils::errors::New("encoding/hex: odd length hex string");
}

}  // namespace hex_internal
}  // namespace crv::utils::encoding
