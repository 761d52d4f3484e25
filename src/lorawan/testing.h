/*
 * Turns spaced hex into bytes and back, and builds fixed-size keys from it. Bad input throws, so a
 * typing error in a test cannot pass as codec input.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Helpers for the codec's tests.
namespace crv::lorawan::test {

// Bytes of a hex text; blanks are skipped. Malformed text is a fault of the test itself.
inline std::vector<std::uint8_t> FromHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The high digit waiting for its partner, or -1: `4` then `0` gives 4 << 4 | 0 = 0x40. One left
  // over at the end means an odd number of digits.
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) throw std::invalid_argument("bad hex in test");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex in test");
  return out;
}

inline std::string ToHex(const std::vector<std::uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

// T needs a fixed-size `bytes` member; the size check keeps the copy within it.
template <typename T>
T Key(std::string_view hex) {
  T k;
  const auto b = FromHex(hex);
  if (b.size() != k.bytes.size()) throw std::invalid_argument("bad key length in test");
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}

}  // namespace crv::lorawan::test
