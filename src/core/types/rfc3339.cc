/*
 * Converts between 64-bit nanosecond counts since the Unix epoch and RFC 3339 text. Formatting
 * splits the count into a day number and a time of day and fills a stack buffer digit by digit.
 * Parsing reads fixed columns first, then walks an index over the optional fraction and the zone,
 * and does its final arithmetic in 128 bits so that a result out of range becomes an error.
 */
#include "core/types/rfc3339.h"

#include <cstdint>
#include <limits>

namespace crv::core::types {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fills from the last digit backwards, so short values get leading zeros: 5 at width 2 gives "05".
// v must not be negative, and digits beyond width are lost.
void PutDigits(char* p, std::int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Reads exactly width digits at text[at]; -1 when any is not a digit.
int ReadDigits(std::string_view text, std::size_t at, int width) {
  // Text that is too short gives -1 as well, so a result of 0 or more also proves that the columns
  // up to at + width exist.
  if (at + width > text.size()) return -1;
  int v = 0;
  for (int i = 0; i < width; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return utils::errors::Errorf("parsing time {:?} as RFC 3339: {}", text, reason);
}

}  // namespace

void AppendRFC3339Nano(std::string& out, SysNanos t) {
  // Floor division by hand: the library's floor to days overflows near the ends of the range.
  constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
  std::int64_t day_count = t.time_since_epoch().count() / kNanosPerDay;
  std::int64_t ns_of_day = t.time_since_epoch().count() % kNanosPerDay;
  // C++ division truncates toward zero, so times before 1970 leave a negative remainder. For -1
  // ns, day 0 and -1 become day -1 and 86'399'999'999'999, the last nanosecond of 1969-12-31.
  if (ns_of_day < 0) {
    ns_of_day += kNanosPerDay;
    --day_count;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days(days(day_count))};
  std::int64_t secs = ns_of_day / 1'000'000'000;
  std::int64_t frac = ns_of_day % 1'000'000'000;

  // The longest text takes 30 bytes: 19 for date and time, the point, nine digits and 'Z'.
  char buf[32];
  PutDigits(buf, static_cast<int>(ymd.year()), 4);
  buf[4] = '-';
  PutDigits(buf + 5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  PutDigits(buf + 8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = 'T';
  PutDigits(buf + 11, secs / 3600, 2);
  buf[13] = ':';
  PutDigits(buf + 14, secs / 60 % 60, 2);
  buf[16] = ':';
  PutDigits(buf + 17, secs % 60, 2);
  std::size_t n = 19;
  // A nonzero frac has a nonzero digit, which stops the loop that trims zeros: 500'000'000 is
  // written as "500000000" and cut to "5".
  if (frac != 0) {
    buf[n++] = '.';
    PutDigits(buf + n, frac, 9);
    std::size_t digits = 9;
    while (buf[n + digits - 1] == '0') --digits;
    n += digits;
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

std::string FormatRFC3339Nano(SysNanos t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

Result<SysNanos> ParseRFC3339(std::string_view text) {
  int year = ReadDigits(text, 0, 4);
  int month = ReadDigits(text, 5, 2);
  int day = ReadDigits(text, 8, 2);
  int hour = ReadDigits(text, 11, 2);
  int minute = ReadDigits(text, 14, 2);
  int second = ReadDigits(text, 17, 2);
  // The digit checks must come first: second >= 0 means at least 19 characters, which makes the
  // separator lookups in range.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return ParseError(text, "want the form 2006-01-02T15:04:05Z07:00");
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // Tested before ymd.ok(), which is false for a bad month too and would report it as a bad day.
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  if (!ymd.ok()) return ParseError(text, "day out of range");
  if (hour > 23) return ParseError(text, "hour out of range");
  if (minute > 59) return ParseError(text, "minute out of range");
  if (second > 59) return ParseError(text, "second out of range");

  std::size_t at = 19;
  std::int64_t frac = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t start = at;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      frac += (text[at] - '0') * scale;  // past the ninth digit scale is 0: the digit is dropped
      scale /= 10;
      ++at;
    }
    if (at == start) return ParseError(text, "missing fraction digits");
  }

  std::int64_t offset = 0;  // seconds east of UTC
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh = ReadDigits(text, at + 1, 2);
    int om = ReadDigits(text, at + 4, 2);
    // om >= 0 shows that the text reaches past at + 3, so the colon is looked up only after that
    // test.
    if (oh < 0 || om < 0 || text[at + 3] != ':' || oh > 23 || om > 59) {
      return ParseError(text, "bad time zone offset");
    }
    // East is positive and is subtracted below: 17:04:05+02:00 gives 7200 and becomes 15:04:05
    // UTC.
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return ParseError(text, "missing time zone");
  }
  if (at != text.size()) return ParseError(text, "extra text after the time");

  // Whole seconds fit easily for years up to 9999; nanoseconds only for about 1678 to 2262.
  std::int64_t secs = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 +
                      minute * 60 + second - offset;
  // The fraction counts forward even before 1970: secs -1 with frac 999'999'999 gives -1. Year
  // 9999 comes to about 2.5e20 here, too much for 64 bits but not for 128.
  __int128 total = static_cast<__int128>(secs) * 1'000'000'000 + frac;
  if (total > std::numeric_limits<std::int64_t>::max() ||
      total < std::numeric_limits<std::int64_t>::min()) {
    return ParseError(text, "outside the range of representable times");
  }
  return SysNanos(nanoseconds(static_cast<std::int64_t>(total)));
}

}  // namespace crv::core::types
