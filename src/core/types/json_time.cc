/*
 * Converts JSONTime to and from RFC 3339 text and builds it from a nanosecond count. The instant
 * and the zone offset are stored apart: UnmarshalText fills both, AppendText writes the instant in
 * UTC, and AppendTextInZone applies the offset again to give the local time.
 */
#include "core/types/json_time.h"

namespace crv::core::types {

std::string JSONTime::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void JSONTime::AppendText(std::string& out) const {
  if (!set_) return;
  // Rounds down, not toward zero: one nanosecond before the epoch falls in second -1 and is
  // written, where truncation would give 0 and drop it.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time_).time_since_epoch().count();
  if (seconds == 0) return;
  AppendRFC3339Nano(out, time_);
}

void JSONTime::AppendTextInZone(std::string& out) const {
  if (!set_) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  if (offset_.count() == 0) {
    AppendRFC3339Nano(out, time_);
    return;
  }
  // The local wall time written as if it were UTC, then the offset in place of the "Z".
  AppendRFC3339Nano(out, time_ + offset_);
  out.pop_back();
  const auto m = offset_.count();
  const auto a = m < 0 ? -m : m;
  const char sign = m < 0 ? '-' : '+';
  // An offset of -330 minutes has a = 330, giving the digits 0, 5, 3, 0 and so "-05:30". The last
  // digit can skip the reduction by 60 because 60 is a multiple of 10.
  const char buf[] = {
      sign, static_cast<char>('0' + a / 600 % 10), static_cast<char>('0' + a / 60 % 10),
      ':',  static_cast<char>('0' + a % 60 / 10),  static_cast<char>('0' + a % 10)};
  out.append(buf, sizeof buf);
}

Status JSONTime::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = JSONTime();
    return {};
  }
  auto t = ParseRFC3339(text);
  if (!t.ok()) return t.error();
  // The parser has checked the layout, so the text ends in "Z" or "±hh:mm".
  std::chrono::minutes offset(0);
  if (text.back() != 'Z' && text.back() != 'z' && text.size() >= 6) {
    std::string_view z = text.substr(text.size() - 6);
    const int h = (z[1] - '0') * 10 + (z[2] - '0');
    const int mi = (z[4] - '0') * 10 + (z[5] - '0');
    // The sign covers hours and minutes together: "-05:30" becomes -(5 * 60 + 30) = -330.
    offset = std::chrono::minutes((z[0] == '-' ? -1 : 1) * (h * 60 + mi));
  }
  *this = JSONTime(*t, offset);
  return {};
}

JSONTime BuildTime(std::int64_t nanoseconds) {
  if (nanoseconds == 0) return JSONTime();
  return JSONTime(SysNanos(std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace crv::core::types
