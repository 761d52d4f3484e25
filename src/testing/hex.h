#pragma once

// Hex for tests: byte tables written as text, and bytes shown in failure messages.

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace crv::test {

// The bytes of a hex text of either case. Blanks, line ends, commas and colons between the
// digits are skipped, so tables can group bytes as the format does. Any other character or an
// odd count of digits throws std::invalid_argument: a fault of the test itself.
std::vector<std::uint8_t> FromHex(std::string_view text);
// The same bytes as a byte string, for decoders that take one.
std::string FromHexString(std::string_view text);

// A value whose `bytes` array the hex text fills exactly (a key, an EUI, a nonce).
template <typename T>
T FromHex(std::string_view text) {
  T v;
  const std::vector<std::uint8_t> b = FromHex(text);
  if (b.size() != v.bytes.size()) throw std::invalid_argument("hex of the wrong length in test");
  std::copy(b.begin(), b.end(), v.bytes.begin());
  return v;
}

// Lower-case digits, no separators: "0a08ff".
std::string ToHex(std::span<const std::uint8_t> bytes);
std::string ToHex(std::string_view bytes);
// Upper-case byte pairs between blanks, as wire tables write them: "0A 08 FF".
std::string ToSpacedHex(std::span<const std::uint8_t> bytes);
std::string ToSpacedHex(std::string_view bytes);

}  // namespace crv::test
