/*
 * Turns arbitrary bytes into quoted JSON strings. One template does the escaping for both public
 * writers, which differ only in their sink, a growing string or a raw pointer. It scans with a
 * lookup table, copies stretches that need no escape in one piece and asks UTF8SequenceLen about
 * bytes from 0x80, so that broken UTF-8 is replaced instead of reaching the output.
 */
#include "utils/encoding/json_string.h"

#include <array>
#include <cstring>

#include "utils/encoding/hex.h"

namespace crv::utils::encoding {
namespace {

// Bytes that each kind of escaping does not copy as they come: all from 0x80 are looked at, as
// UTF-8 is checked.
constexpr std::array<bool, 256> Escaped(bool html) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
           (html && (c == '<' || c == '>' || c == '&'));
  }
  return t;
}
constexpr std::array<bool, 256> kMinimalEscaped = Escaped(false);
constexpr std::array<bool, 256> kHTMLEscaped = Escaped(true);

// Where the escaper writes: a string it appends to, or a buffer with room enough.
struct ToString {
  std::string& s;
  void Put(char c) { s += c; }
  void Put(std::string_view v) { s.append(v); }
};
struct ToBuffer {
  char* p;
  void Put(char c) { *p++ = c; }
  void Put(std::string_view v) {
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
};

template <typename Out>
void Escape(Out& out, std::string_view s, JSONEscape escape) {
  const bool html = escape == JSONEscape::kHTMLSafe;
  const std::array<bool, 256>& escaped = html ? kHTMLEscaped : kMinimalEscaped;
  out.Put('"');
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!escaped[c]) {
      ++i;
      continue;
    }
    std::size_t n = 1;  // bytes the escape stands for
    if (c >= 0x80) {
      // Zero here means broken UTF-8. The separator test below checks n == 3 first, so that s[i +
      // 1] and s[i + 2] are known to exist.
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
      // Consume a single byte, so that scanning resumes at the very next one: a cut E6 97 gives
      // two replacements.
      if (n == 0) n = 1;
    }
    out.Put(s.substr(run, i - run));
    switch (c) {
      case '"':
        out.Put("\\\"");
        break;
      case '\\':
        out.Put("\\\\");
        break;
      case '\n':
        out.Put("\\n");
        break;
      case '\r':
        out.Put("\\r");
        break;
      case '\t':
        out.Put("\\t");
        break;
      default:
        if (c < 0x80) {
          const char u[] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 15]};
          out.Put(std::string_view(u, sizeof u));
        } else if (n == 3) {
          // Only the two separators arrive here with n == 3; other valid sequences were skipped
          // above.
          out.Put(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        } else {
          out.Put(html ? "\\ufffd" : "\xEF\xBF\xBD");
        }
    }
    i += n;
    // The next run starts after the escaped bytes, whose replacement is already written.
    run = i;
  }
  out.Put(s.substr(run));
  out.Put('"');
}

}  // namespace

std::size_t UTF8SequenceLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const std::size_t n = c >= 0xF0 && c <= 0xF4  ? 4
                        : c >= 0xE0 && c < 0xF0 ? 3
                        : c >= 0xC2 && c < 0xE0 ? 2
                                                : 0;
  // The size test comes before the loop reads any following byte, so a sequence cut off by the end
  // of s yields 0.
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
  ToString to{out};
  Escape(to, s, escape);
}

std::size_t WriteJSONString(char* out, std::string_view s, JSONEscape escape) {
  ToBuffer to{out};
  Escape(to, s, escape);
  return static_cast<std::size_t>(to.p - out);
}

}  // namespace crv::utils::encoding
