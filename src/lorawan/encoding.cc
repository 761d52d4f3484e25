#include "lorawan/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "utils/errors/errors.h"

namespace crv::lorawan::internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) {
    return utils::errors::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", c,
                                 static_cast<char>(c));
  }
  return utils::errors::Errorf("encoding/hex: invalid byte: U+{:04X}", c);
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeBase64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Table = MakeBase64Table();

}  // namespace

Status DecodeHex(std::string_view text, std::span<std::uint8_t> out) {
  // Bad digits are reported before a bad length, as the usual hex readers do.
  for (char c : text) {
    if (HexValue(c) < 0) return InvalidHexByte(static_cast<unsigned char>(c));
  }
  if (text.size() % 2 != 0) return utils::errors::New("encoding/hex: odd length hex string");
  if (text.size() / 2 != out.size()) {
    return utils::errors::Errorf("lorawan: exactly {} bytes are expected", out.size());
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return {};
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int have = 0;     // characters of the current quantum
  int padding = 0;  // '=' seen in the current quantum
  std::size_t pos = 0;
  auto illegal = [](std::size_t at) {
    return utils::errors::Errorf("illegal base64 data at input byte {}", at);
  };
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only in the last two places of a quantum with at least two characters.
      if (have < 2) return illegal(pos);
      ++padding;
      ++have;
      if (have == 4) break;
      continue;
    }
    if (padding > 0) return illegal(pos);
    const int v = kBase64Table[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(pos);
    quantum = quantum << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(quantum >> 16));
      out.push_back(static_cast<std::uint8_t>(quantum >> 8));
      out.push_back(static_cast<std::uint8_t>(quantum));
      quantum = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    // Nothing but line breaks may follow the padding.
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] != '\r' && text[i] != '\n') return illegal(i);
    }
    if (have != 4) return illegal(text.size());
    const int chars = 4 - padding;
    quantum <<= 6 * padding;
    out.push_back(static_cast<std::uint8_t>(quantum >> 16));
    if (chars == 3) out.push_back(static_cast<std::uint8_t>(quantum >> 8));
    return out;
  }
  if (have != 0) return illegal(text.size());
  return out;
}

void AppendJSONBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void AppendJSONUint(std::string& out, std::uint64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void AppendJSONInt(std::string& out, std::int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void AppendJSONText(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

void AppendJSONKey(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  AppendJSONText(out, key);
  out += ':';
}

}  // namespace crv::lorawan::internal
