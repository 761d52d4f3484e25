#include "utils/encoding/json_number.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace crv::utils::encoding {
namespace {

std::size_t Put(char* dst, std::string_view s) {
  std::memcpy(dst, s.data(), s.size());
  return s.size();
}

template <typename F>
std::size_t FormatFloat(char* dst, F v, JSONNonFinite nf) {
  if (!std::isfinite(v)) {
    if (nf == JSONNonFinite::kNull) return Put(dst, "null");
    return Put(dst, std::isnan(v) ? "\"NaN\"" : v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  }
  const F abs = std::fabs(v);
  const bool exponent_form = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  // Below 2^digits every whole number is exact, so the shortest digits keep the integer part
  // whole and to_chars' fixed notation is the answer. From there on it would print every digit
  // of a large whole number (123456792 for the float 123456789): the digits come from the
  // exponent form instead.
  constexpr F kExact = static_cast<F>(std::uint64_t{1} << std::numeric_limits<F>::digits);
  if (!exponent_form && abs < kExact) {
    return static_cast<std::size_t>(
        std::to_chars(dst, dst + kMaxJSONNumber, v, std::chars_format::fixed).ptr - dst);
  }
  // The shortest digits that read back to v, as d.ddde±x.
  char buf[kMaxJSONNumber];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return Put(dst, "null");
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.rfind('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  for (std::size_t i = e + 2; i < sci.size(); ++i) exp = exp * 10 + (sci[i] - '0');
  if (sci[e + 1] == '-') exp = -exp;
  char* p = dst;
  if (exponent_form) {
    // Exponent form without leading zeros in the exponent: "1e+21", "1e-7".
    p += Put(p, mantissa);
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    p = std::to_chars(p, dst + kMaxJSONNumber, exp < 0 ? -exp : exp).ptr;
    return static_cast<std::size_t>(p - dst);
  }
  // Plain notation from 2^digits to 1e21, where every value is a whole number: its digits,
  // padded with zeros.
  std::size_t nd = 0;
  for (const char c : mantissa) {
    if (c == '.') continue;
    *p++ = c;
    if (c != '-') ++nd;
  }
  for (std::size_t i = nd; i < static_cast<std::size_t>(exp) + 1; ++i) *p++ = '0';
  return static_cast<std::size_t>(p - dst);
}

}  // namespace

std::size_t FormatJSONFloat(char* dst, float v, JSONNonFinite nf) {
  return FormatFloat(dst, v, nf);
}
std::size_t FormatJSONFloat(char* dst, double v, JSONNonFinite nf) {
  return FormatFloat(dst, v, nf);
}
std::size_t FormatJSONInt(char* dst, std::int64_t v) {
  return static_cast<std::size_t>(std::to_chars(dst, dst + kMaxJSONNumber, v).ptr - dst);
}
std::size_t FormatJSONUint(char* dst, std::uint64_t v) {
  return static_cast<std::size_t>(std::to_chars(dst, dst + kMaxJSONNumber, v).ptr - dst);
}

void AppendJSONFloat(std::string& out, float v, JSONNonFinite nf) {
  char buf[kMaxJSONNumber];
  out.append(buf, FormatJSONFloat(buf, v, nf));
}
void AppendJSONFloat(std::string& out, double v, JSONNonFinite nf) {
  char buf[kMaxJSONNumber];
  out.append(buf, FormatJSONFloat(buf, v, nf));
}
void AppendJSONInt(std::string& out, std::int64_t v) {
  char buf[kMaxJSONNumber];
  out.append(buf, FormatJSONInt(buf, v));
}
void AppendJSONUint(std::string& out, std::uint64_t v) {
  char buf[kMaxJSONNumber];
  out.append(buf, FormatJSONUint(buf, v));
}

std::optional<float> FloatFromJSON(double v) {
  // Half a unit in the last place above the float maximum: from there on, doubles round to
  // infinity.
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (std::isfinite(v) && std::fabs(v) >= kOverflow) return std::nullopt;
  return static_cast<float>(v);
}

}  // namespace crv::utils::encoding
