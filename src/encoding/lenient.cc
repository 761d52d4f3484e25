#include "encoding/lenient.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace crv::encoding::lenient {

namespace {

struct Unsigned {
  std::uint64_t value = 0;
  bool ok = false;        // digits only, at least one
  bool overflow = false;  // ... and more than 64 bits of them
};

// Digits are checked one by one; an overflow ends the scan there, as the number is known to be too
// large whatever follows.
Unsigned ScanDigits(std::string_view s) {
  Unsigned u;
  if (s.empty()) return u;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (u.value > (kMax - d) / 10) return {.value = kMax, .ok = true, .overflow = true};
    u.value = u.value * 10 + d;
  }
  u.ok = true;
  return u;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::int64_t ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const Unsigned u = ScanDigits(s);
  if (!u.ok) return 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!neg) {
    return u.overflow || u.value >= kLimit ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(u.value);
  }
  if (u.overflow || u.value >= kLimit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(u.value);
}

std::uint64_t ParseUint(std::string_view s) {
  const Unsigned u = ScanDigits(s);
  return u.ok ? u.value : 0;
}

double ParseFloat(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars would take these as well, but they are no numbers here.
  if (body.empty() || body[0] == '+' || body[0] == '-' || body[0] == 'i' || body[0] == 'I' ||
      body[0] == 'n' || body[0] == 'N') {
    return 0;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives the infinity, too small zero or a subnormal: as strtod rounds.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return 0;
  }
  return neg ? -v : v;
}

float ToFloat32(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  // Half a unit past the largest float rounds to infinity; below that, to the largest float.
  if (std::fabs(v) >= 0x1.ffffffp127) {
    return std::signbit(v) ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
  }
  if (std::fabs(v) > FLT_MAX) return std::signbit(v) ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(v);
}

}  // namespace crv::encoding::lenient
