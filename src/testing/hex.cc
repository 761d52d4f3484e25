/*
 * Turns hex text into bytes and back. The public functions only choose the container that Decode
 * fills, or the digit case and spacing that Encode writes.
 */
#include "testing/hex.h"

namespace crv::test {

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Out>
Out Decode(std::string_view text) {
  Out out;
  // The first digit of a pair waits here; -1 means none is waiting, since 0 is a digit itself. For
  // "1f", high becomes 1 and then 1 << 4 | 15 gives 0x1f. Separators leave it alone, so "1 f" is
  // the same byte.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') continue;
    const int v = Digit(c);
    if (v < 0) throw std::invalid_argument("bad hex in test: " + std::string(text));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<typename Out::value_type>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex in test: " + std::string(text));
  return out;
}

std::string Encode(std::span<const std::uint8_t> bytes, bool spaced) {
  const char* digits = spaced ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // Enough for both forms: three bytes take 6 characters plain and 8 spaced, of 9 reserved.
  out.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    if (spaced && !out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A view without a copy, valid only as long as the text behind s.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> FromHex(std::string_view text) {
  return Decode<std::vector<std::uint8_t>>(text);
}
std::string FromHexString(std::string_view text) { return Decode<std::string>(text); }

std::string ToHex(std::span<const std::uint8_t> bytes) { return Encode(bytes, false); }
std::string ToHex(std::string_view bytes) { return Encode(Bytes(bytes), false); }
std::string ToSpacedHex(std::span<const std::uint8_t> bytes) { return Encode(bytes, true); }
std::string ToSpacedHex(std::string_view bytes) { return Encode(Bytes(bytes), true); }

}  // namespace crv::test
