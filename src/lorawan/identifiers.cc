#include "lorawan/identifiers.h"

#include <algorithm>

#include "lorawan/encoding.h"
#include "utils/errors/errors.h"

namespace crv::lorawan {
namespace {

std::vector<std::uint8_t> Reversed(std::span<const std::uint8_t> b) {
  return std::vector<std::uint8_t>(b.rbegin(), b.rend());
}

Status UnmarshalReversed(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  if (data.size() != out.size()) {
    return utils::errors::Errorf("lorawan: {} bytes of data are expected", out.size());
  }
  std::reverse_copy(data.begin(), data.end(), out.begin());
  return {};
}

}  // namespace

namespace internal {
std::string HexString(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}
}  // namespace internal

Status UnmarshalHexText(std::string_view text, std::span<std::uint8_t> out) {
  // Decode into a scratch copy so that a failure leaves the value unchanged.
  std::array<std::uint8_t, 16> tmp{};
  if (out.size() > tmp.size()) return utils::errors::New("lorawan: value too large");
  CRV_RETURN_IF_ERROR(internal::DecodeHex(text, std::span(tmp.data(), out.size())));
  std::copy_n(tmp.begin(), out.size(), out.begin());
  return {};
}

Status ScanBytes(const std::any& src, std::span<std::uint8_t> out) {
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
