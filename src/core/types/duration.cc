#include "core/types/duration.h"

#include <cstdint>

namespace crv::core::types {

namespace {

// Both write backwards from the end of a buffer, the way the text is built: smallest unit first.

// The low prec digits of v as a fraction (".25"), without trailing zeros; nothing when they are
// all zero. Returns v without those digits.
std::uint64_t PutFraction(char*& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) *--w = digit;
    v /= 10;
  }
  if (print) *--w = '.';
  return v;
}

void PutInt(char*& w, std::uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  char* const end = buf + sizeof buf;
  char* w = end;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation, so that the most negative value has a magnitude too.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  *--w = 's';
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    u = PutFraction(w, u, prec);
    PutInt(w, u);
  } else {
    u = PutFraction(w, u, 9);
    PutInt(w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      PutInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        PutInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace crv::core::types
