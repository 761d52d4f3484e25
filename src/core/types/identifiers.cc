/*
 * Converts fixed-size byte values to and from hex text and supplies their length errors. Reading
 * goes through DecodeHEXInto, whether it starts at ParseHEX, at a typed parser or at UnmarshalText
 * of a value, so one function holds the length and digit rules. AppendHEX is its counterpart for
 * writing, and the two agree that empty text stands for all-zero bytes.
 */
#include "core/types/identifiers.h"

#include "utils/encoding/hex.h"

namespace crv::core::types {

namespace {

template <class T>
Result<T> ParseFixed(std::string_view text) {
  T v;
  CRV_RETURN_IF_ERROR(v.UnmarshalText(text));
  return v;
}

}  // namespace

// Built on the first call and then shared, so the returned reference stays valid for later
// callers.
const Error& ErrInvalidLength() {
  static const Error err = utils::errors::New("wrong input length");
  return err;
}

namespace detail {

Status DecodeHEXInto(std::string_view text, std::span<std::uint8_t> out) {
  if (text.empty()) {
    std::fill(out.begin(), out.end(), 0);
    return {};
  }
  // DecodeValidHex gets a bare pointer without a size, so this check is what bounds its writes: 4
  // bytes take exactly 8 characters.
  if (text.size() != 2 * out.size()) return ErrInvalidLength();
  // Check everything before writing, so that a failed read leaves out as it was.
  CRV_RETURN_IF_ERROR(utils::encoding::ValidateHex(text));
  utils::encoding::DecodeValidHex(text, out.data());
  return {};
}

void AppendHEX(std::string& out, std::span<const std::uint8_t> bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return;
  utils::encoding::AppendHex(out, bytes, utils::encoding::HexCase::kUpper);
}

const Error& LengthError(std::string_view name) {
  static const Error eui64 = utils::errors::New("crv/core: Invalid length for EUI64");
  static const Error dev_addr = utils::errors::New("crv/core: Invalid length for DevAddr");
  static const Error aes = utils::errors::New("crv/core: Invalid length for AES128Key");
  static const Error dev_nonce = utils::errors::New("crv/core: Invalid length for DevNonce");
  static const Error app_nonce = utils::errors::New("crv/core: Invalid length for AppNonce");
  static const Error net_id = utils::errors::New("crv/core: Invalid length for NetID");
  static const Error prefix = utils::errors::New("crv/core: Invalid length for DevAddrPrefix");
  if (name == "EUI64") return eui64;
  if (name == "DevAddr") return dev_addr;
  if (name == "AES128Key") return aes;
  if (name == "DevNonce") return dev_nonce;
  if (name == "AppNonce") return app_nonce;
  if (name == "NetID") return net_id;
  // A name that matches none of the above ends here, so a new family needs its own error and
  // comparison.
  return prefix;
}

}  // namespace detail

Result<std::vector<std::uint8_t>> ParseHEX(std::string_view text, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  CRV_RETURN_IF_ERROR(detail::DecodeHEXInto(text, out));
  return out;
}

Result<EUI64> ParseEUI64(std::string_view text) { return ParseFixed<EUI64>(text); }
Result<DevAddr> ParseDevAddr(std::string_view text) { return ParseFixed<DevAddr>(text); }
Result<AES128Key> ParseAES128Key(std::string_view text) { return ParseFixed<AES128Key>(text); }

}  // namespace crv::core::types
