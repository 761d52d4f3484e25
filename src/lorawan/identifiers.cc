/*
 * Reads and writes fixed-size identifiers in three forms. Binary frame data is reversed against
 * the display order held in memory, while hex text and database values keep that order. The
 * readers check their input before they write, so a failed read leaves the old value.
 */
#include "lorawan/identifiers.h"

#include <algorithm>

#include "utils/errors/errors.h"

namespace crv::lorawan {
namespace {

std::vector<std::uint8_t> Reversed(std::span<const std::uint8_t> b) {
  return std::vector<std::uint8_t>(b.rbegin(), b.rend());
}

// The target's size sets the required length, so one helper serves the 4-byte DevAddr and the
// 8-byte EUI64.
Status UnmarshalReversed(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  if (data.size() != out.size()) {
    return utils::errors::Errorf("lorawan: {} bytes of data are expected", out.size());
  }
  std::reverse_copy(data.begin(), data.end(), out.begin());
  return {};
}

}  // namespace

Status UnmarshalHexText(std::string_view text, std::span<std::uint8_t> out) {
  // Digits first, then the length, so that the hex decoder's own faults come first; out is
  // written only when everything fits, so a failure leaves the value unchanged.
  CRV_RETURN_IF_ERROR(utils::encoding::ValidateHex(text));
  // Halving is exact because an odd number of digits has been refused above.
  if (text.size() / 2 != out.size()) {
    return utils::errors::Errorf("lorawan: exactly {} bytes are expected", out.size());
  }
  utils::encoding::DecodeValidHex(text, out.data());
  return {};
}

Status ScanBytes(const std::any& src, std::span<std::uint8_t> out) {
  // The cast matches the exact type only: a std::string of the right length still gives a null
  // pointer and is refused.
  const auto* b = std::any_cast<std::vector<std::uint8_t>>(&src);
  if (b == nullptr) return utils::errors::New("lorawan: []byte type expected");
  if (b->size() != out.size()) {
    return utils::errors::Errorf("lorawan []byte must have length {}", out.size());
  }
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

std::vector<std::uint8_t> DevAddr::MarshalBinary() const { return Reversed(bytes); }

Status DevAddr::UnmarshalBinary(std::span<const std::uint8_t> data) {
  return UnmarshalReversed(data, bytes);
}

std::vector<std::uint8_t> EUI64::MarshalBinary() const { return Reversed(bytes); }

Status EUI64::UnmarshalBinary(std::span<const std::uint8_t> data) {
  return UnmarshalReversed(data, bytes);
}

}  // namespace crv::lorawan
