#include "core/types/identifiers.h"

namespace crv::core::types {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(unsigned char c) {
  // Printable characters are shown as well; other bytes only by their code, so that the error text
  // stays valid UTF-8 whatever the input was.
  if (c >= 0x20 && c < 0x7F)
    return utils::errors::Errorf("invalid byte: U+{:04X} '{}'", c, char(c));
  return utils::errors::Errorf("invalid byte: U+{:04X}", c);
}

template <class T>
Result<T> ParseFixed(std::string_view text) {
  T v;
  CRV_RETURN_IF_ERROR(v.UnmarshalText(text));
  return v;
}

}  // namespace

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
  if (text.size() != 2 * out.size()) return ErrInvalidLength();
  // Check everything before writing, so that a failed read leaves out as it was.
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (HexValue(c) < 0) return InvalidByte(c);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(HexValue(static_cast<unsigned char>(text[2 * i])) << 4 |
                                       HexValue(static_cast<unsigned char>(text[2 * i + 1])));
  }
  return {};
}

void AppendHEX(std::string& out, std::span<const std::uint8_t> bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return;
  std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out[at++] = kHexDigits[b >> 4];
    out[at++] = kHexDigits[b & 0x0F];
  }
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
