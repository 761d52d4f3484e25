#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/identifiers.h"
#include "utils/errors/result.h"

namespace crv::core::types {

// A block of device addresses: the leading Length bits of DevAddr. Text "26000000/20"; binary
// form 5 bytes: the low 8 bits of Length, then the address.
struct DevAddrPrefix {
  types::DevAddr DevAddr;
  // 0 covers every address; 32 or more the whole address.
  int Length = 0;

  static constexpr std::size_t kSize = 5;

  // "%s/%d" with the address as eight upper-case hex digits, also when it is zero.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // ParseDevAddrPrefix of the text; the value is unchanged on error.
  Status UnmarshalText(std::string_view text);

  std::vector<std::uint8_t> Bytes() const;
  std::size_t Size() const { return kSize; }
  // Writes the binary form to the start of buf (only as many bytes as fit) and returns kSize.
  std::size_t MarshalTo(std::span<std::uint8_t> buf) const;
  // Exactly 5 bytes, the address masked to the length; any other length fails with
  // "crv/core: Invalid length for DevAddrPrefix" and leaves the value unchanged.
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  // As UnmarshalBinary, but the value is zero after a failure.
  Status Unmarshal(std::span<const std::uint8_t> data);

  friend bool operator==(const DevAddrPrefix&, const DevAddrPrefix&) = default;
};

// Reads the first "<8 hex digits>/<decimal digits>" found in the text (text around it is ignored)
// as a prefix whose address is masked to its length. No such text: "Invalid Prefix". A length
// that the binary form cannot carry (above 255) fails with an invalid-argument error.
Result<DevAddrPrefix> ParseDevAddrPrefix(std::string_view text);

// The error of a text without a prefix.
const Error& ErrInvalidPrefix();

}  // namespace crv::core::types
