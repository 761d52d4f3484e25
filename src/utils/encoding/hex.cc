#include "utils/encoding/hex.h"

#include <array>

#include "utils/errors/errors.h"

namespace crv::utils::encoding {
namespace {

// Value of each digit, -1 for what is none.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 16; ++i) {
    t[static_cast<unsigned char>(kHexLower[i])] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>(kHexUpper[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();

}  // namespace

void EncodeHexTo(char* out, std::span<const std::uint8_t> data, HexCase c) {
  const char* digits = c == HexCase::kUpper ? kHexUpper : kHexLower;
  for (const std::uint8_t b : data) {
    *out++ = digits[b >> 4];
    *out++ = digits[b & 15];
  }
}

void AppendHex(std::string& out, std::span<const std::uint8_t> data, HexCase c) {
  const std::size_t at = out.size();
  out.resize(at + 2 * data.size());
  EncodeHexTo(out.data() + at, data, c);
}

std::string HexEncode(std::span<const std::uint8_t> data, HexCase c) {
  std::string out;
  AppendHex(out, data, c);
  return out;
}

Status ValidateHex(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kHexValue[c] >= 0) continue;
    if (c >= 0x20 && c < 0x7f) {
      return utils::errors::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch);
    }
    return utils::errors::Errorf("encoding/hex: invalid byte: U+{:04X}", c);
  }
  if (text.size() % 2 != 0) return utils::errors::New("encoding/hex: odd length hex string");
  return {};
}

void DecodeValidHex(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    *out++ = static_cast<std::uint8_t>(kHexValue[static_cast<unsigned char>(text[i])] << 4 |
                                       kHexValue[static_cast<unsigned char>(text[i + 1])]);
  }
}

}  // namespace crv::utils::encoding
