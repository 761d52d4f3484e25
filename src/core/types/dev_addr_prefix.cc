/*
 * Implements address blocks: combining, masking and matching addresses by their leading bits, and
 * the text and binary forms of a prefix. Masking and matching both rest on WithPrefix. Parsing
 * text and reading binary mask the address to its length, whereas a prefix filled in by hand may
 * keep stray low bits.
 */
#include "core/types/dev_addr_prefix.h"

#include <charconv>

#include "utils/encoding/hex.h"

namespace crv::core::types {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The binary form has one byte for the length.
constexpr int kMaxLength = 255;

}  // namespace

namespace detail {

DevAddr WithPrefix(const DevAddr& addr, const DevAddrPrefix& prefix) {
  DevAddr out;
  // Taken as unsigned, a negative length never counts as short: it keeps the whole prefix.
  unsigned length = static_cast<unsigned>(prefix.Length);
  // length counts the prefix bits still to place. With 7 bits, m is 0x01, so 0x26 over 0x01 gives
  // 0x27; length then drops to 0 and the remaining bytes come from addr.
  for (std::size_t i = 0; i < DevAddr::kSize; ++i) {
    if (length < 8) {
      std::uint8_t m = static_cast<std::uint8_t>(0xFF >> length);
      out.bytes[i] =
          static_cast<std::uint8_t>((prefix.DevAddr.bytes[i] & ~m) | (addr.bytes[i] & m));
      length = 0;
    } else {
      out.bytes[i] = prefix.DevAddr.bytes[i];
      length -= 8;
    }
  }
  return out;
}

DevAddr Mask(const DevAddr& addr, int bits) {
  // The base address is zero, so the bits past the prefix become zero.
  return WithPrefix(DevAddr{}, DevAddrPrefix{addr, bits});
}

bool HasPrefix(const DevAddr& addr, const DevAddrPrefix& prefix) {
  // Masking both sides keeps stray low bits in the prefix from affecting the match.
  return Mask(addr, prefix.Length) == Mask(prefix.DevAddr, prefix.Length);
}

}  // namespace detail

const Error& ErrInvalidPrefix() {
  static const Error err = utils::errors::New("Invalid Prefix");
  return err;
}

std::string DevAddrPrefix::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void DevAddrPrefix::AppendTo(std::string& out) const {
  // Eight digits, the slash and room for any int, which needs at most 11 characters.
  char buf[8 + 1 + 16];
  utils::encoding::EncodeHexTo(buf, DevAddr.bytes, utils::encoding::HexCase::kUpper);
  char* p = buf + 8;
  *p++ = '/';
  p = std::to_chars(p, buf + sizeof buf, Length).ptr;
  out.append(buf, p);
}

Status DevAddrPrefix::UnmarshalText(std::string_view text) {
  CRV_ASSIGN_OR_RETURN(*this, ParseDevAddrPrefix(text));
  return {};
}

std::vector<std::uint8_t> DevAddrPrefix::Bytes() const {
  std::vector<std::uint8_t> out(kSize);
  MarshalTo(out);
  return out;
}

std::size_t DevAddrPrefix::MarshalTo(std::span<std::uint8_t> buf) const {
  std::uint8_t tmp[kSize];
  tmp[0] = static_cast<std::uint8_t>(Length & 0xFF);
  std::memcpy(tmp + 1, DevAddr.bytes.data(), DevAddr.kSize);
  // A short buffer gets a truncated form, yet the result is still kSize, so callers must compare
  // it with their buffer size.
  std::memcpy(buf.data(), tmp, std::min(kSize, buf.size()));
  return kSize;
}

Status DevAddrPrefix::UnmarshalBinary(std::span<const std::uint8_t> data) {
  // Checked before any write, so a failure leaves the value as it was.
  if (data.size() != kSize) return detail::LengthError("DevAddrPrefix");
  Length = data[0];
  std::memcpy(DevAddr.bytes.data(), data.data() + 1, DevAddr.kSize);
  DevAddr = DevAddr.Mask(Length);
  return {};
}

Status DevAddrPrefix::Unmarshal(std::span<const std::uint8_t> data) {
  *this = DevAddrPrefix{};
  return UnmarshalBinary(data);
}

Result<DevAddrPrefix> ParseDevAddrPrefix(std::string_view text) {
  // The first position where eight hex digits, "/" and a digit start; the length takes every digit
  // that follows.
  for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
    std::size_t hex = 0;
    while (hex < 8 && IsHex(text[i + hex])) ++hex;
    if (hex < 8) {
      // The loop's own increment then steps over the character that is not hex.
      i += hex;  // no match can start inside this run
      continue;
    }
    // Moves on by one only: "126000000/8" fails at 0 but matches at 1.
    if (text[i + 8] != '/' || !IsDigit(text[i + 9])) continue;
    std::size_t end = i + 9;
    while (end < text.size() && IsDigit(text[end])) ++end;
    std::string_view digits = text.substr(i + 9, end - i - 9);

    DevAddrPrefix p;
    CRV_RETURN_IF_ERROR(p.DevAddr.UnmarshalText(text.substr(i, 8)));
    // Digits only, so the one way to fail is a length too large for an int.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p.Length);
    // An excessive length ends the search with an error; later text is not tried.
    if (ec != std::errc() || p.Length > kMaxLength) {
      return utils::errors::NewErrInvalidArgument("Prefix length", "must be at most 255");
    }
    p.DevAddr = p.DevAddr.Mask(p.Length);
    return p;
  }
  return ErrInvalidPrefix();
}

}  // namespace crv::core::types
