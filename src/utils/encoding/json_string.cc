#include "utils/encoding/json_string.h"

#include <array>

#include "utils/encoding/hex.h"

namespace crv::utils::encoding {
namespace {

// ASCII that each kind of escaping does not copy as it is.
constexpr std::array<bool, 128> EscapedASCII(bool html) {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = c < 0x20 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'));
  }
  return t;
}
constexpr std::array<bool, 128> kMinimalEscaped = EscapedASCII(false);
constexpr std::array<bool, 128> kHTMLEscaped = EscapedASCII(true);

}  // namespace

std::size_t UTF8SequenceLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const std::size_t n = c >= 0xF0 && c <= 0xF4  ? 4
                        : c >= 0xE0 && c < 0xF0 ? 3
                        : c >= 0xC2 && c < 0xE0 ? 2
                                                : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

void AppendJSONString(std::string& out, std::string_view s, JSONEscape escape) {
  const bool html = escape == JSONEscape::kHTMLSafe;
  const std::array<bool, 128>& escaped = html ? kHTMLEscaped : kMinimalEscaped;
  out += '"';
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;  // bytes the escape stands for
    if (c < 0x80) {
      if (!escaped[c]) {
        ++i;
        continue;
      }
    } else {
      n = UTF8SequenceLen(s, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool separator = html && n == 3 && c == 0xE2 &&
                             static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                              static_cast<unsigned char>(s[i + 2]) == 0xA9);
      if (n > 0 && !separator) {
        i += n;
        continue;
      }
      if (n == 0) n = 1;
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x80) {
          out += "\\u00";
          out += kHexLower[c >> 4];
          out += kHexLower[c & 15];
        } else if (n == 3) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
          out += html ? "\\ufffd" : "\xEF\xBF\xBD";
        }
    }
    i += n;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

}  // namespace crv::utils::encoding
