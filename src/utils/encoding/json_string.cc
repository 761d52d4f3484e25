#include "utils/encoding/json_string.h"

namespace crv::utils::encoding {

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

void AppendJSONString(std::string& out, std::string_view s) {
  AppendJSONString(out, s, JSONEscape::kStandard);
}

void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool html = mode == JSONEscape::kHTMLSafe;
  out += '"';
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80 &&
        !(html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t n = UTF8SequenceLen(s, i); n > 0) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        const bool separator = html && n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
                               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
        if (!separator) {
          i += n;
          continue;
        }
        out.append(s.substr(run, i - run));
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
        continue;
      }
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
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    run = ++i;
  }
  out.append(s.substr(run));
  out += '"';
}

}  // namespace crv::utils::encoding
