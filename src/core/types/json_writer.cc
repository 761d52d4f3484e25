#include "core/types/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "utils/encoding/base64.h"

namespace crv::core::types::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s (which starts with a byte >= 0x80), 0 when invalid;
// the code point goes to cp.
std::size_t DecodeUTF8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

bool NeedsEscape(unsigned char c) { return kNeedsEscape[c]; }

// Writes v to dst (at least kMaxNumber bytes) and returns the length.
template <typename F>
std::size_t FormatFloat(char* dst, F v) {
  if (!std::isfinite(v)) {
    std::memcpy(dst, "null", 4);
    return 4;
  }
  // The shortest digits that read back to v, as d.ddde±x.
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) {
    std::memcpy(dst, "null", 4);
    return 4;
  }
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = sci.size() - 1;
  while (sci[e] != 'e') --e;
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  for (std::size_t i = e + 2; i < sci.size(); ++i) exp = exp * 10 + (sci[i] - '0');
  if (sci[e + 1] == '-') exp = -exp;
  char* p = dst;
  const F abs = std::fabs(v);
  if (abs != 0 && (abs < F(1e-6) || abs >= F(1e21))) {
    // Exponent form, as "1e+21" and "1e-7".
    std::memcpy(p, mantissa.data(), mantissa.size());
    p += mantissa.size();
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    p = std::to_chars(p, dst + kMaxNumber, exp < 0 ? -exp : exp).ptr;
    return static_cast<std::size_t>(p - dst);
  }
  // Plain notation from the same digits, padded with zeros.
  if (mantissa.front() == '-') {
    *p++ = '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.' && nd < sizeof digits) digits[nd++] = c;
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -point; ++i) *p++ = '0';
    std::memcpy(p, digits, nd);
    p += nd;
  } else if (static_cast<std::size_t>(point) >= nd) {
    std::memcpy(p, digits, nd);
    p += nd;
    for (std::size_t i = nd; i < static_cast<std::size_t>(point); ++i) *p++ = '0';
  } else {
    const auto ip = static_cast<std::size_t>(point);
    std::memcpy(p, digits, ip);
    p += ip;
    *p++ = '.';
    std::memcpy(p, digits + ip, nd - ip);
    p += nd - ip;
  }
  return static_cast<std::size_t>(p - dst);
}

}  // namespace

void PutString(Writer& w, std::string_view s) {
  w.Put('"');
  std::size_t start = 0;  // of the run of bytes that need no escape
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = DecodeUTF8(s.substr(i), cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      w.Put(s.substr(start, i - start));
      if (n == 0) {
        w.Put("\\ufffd");
        i += 1;
      } else {
        w.Put(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
      }
      start = i;
      continue;
    }
    w.Put(s.substr(start, i - start));
    switch (c) {
      case '"':
        w.Put("\\\"");
        break;
      case '\\':
        w.Put("\\\\");
        break;
      case '\n':
        w.Put("\\n");
        break;
      case '\r':
        w.Put("\\r");
        break;
      case '\t':
        w.Put("\\t");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        w.Put(std::string_view(esc, sizeof esc));
      }
    }
    ++i;
    start = i;
  }
  w.Put(s.substr(start));
  w.Put('"');
}

std::size_t FormatFloat32(char* dst, float v) { return FormatFloat(dst, v); }
std::size_t FormatFloat64(char* dst, double v) { return FormatFloat(dst, v); }
std::size_t FormatInt(char* dst, std::int64_t v) {
  return static_cast<std::size_t>(std::to_chars(dst, dst + kMaxNumber, v).ptr - dst);
}
std::size_t FormatUint(char* dst, std::uint64_t v) {
  return static_cast<std::size_t>(std::to_chars(dst, dst + kMaxNumber, v).ptr - dst);
}

void AppendFloat32(std::string& out, float v) {
  char buf[kMaxNumber];
  out.append(buf, FormatFloat32(buf, v));
}
void AppendFloat64(std::string& out, double v) {
  char buf[kMaxNumber];
  out.append(buf, FormatFloat64(buf, v));
}

void PutBase64(Writer& w, std::span<const std::uint8_t> data) {
  w.Put('"');
  utils::encoding::AppendBase64(w.Flushed(), data);
  w.Put('"');
}

void AppendString(std::string& out, std::string_view s) {
  Writer w(out);
  PutString(w, s);
}

void AppendBase64(std::string& out, std::span<const std::uint8_t> data) {
  Writer w(out);
  PutBase64(w, data);
}

}  // namespace crv::core::types::json
