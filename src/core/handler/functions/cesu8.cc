/*
 * Converts text between UTF-8 and CESU-8 one sequence at a time, with UTF8SequenceLen deciding
 * what is valid; a length of 0 is handled as an invalid byte. The two forms differ only beyond
 * U+FFFF, so shorter valid sequences are copied unchanged both ways. NeedsCESU8 lets a caller skip
 * the conversion when WriteCESU8 would change nothing.
 */
#include "core/handler/functions/cesu8.h"

#include <cstdint>

#include "utils/encoding/json_string.h"

namespace crv::core::handler::functions {
namespace {

using utils::encoding::UTF8SequenceLen;

// U+FFFD in UTF-8. Its three bytes for one bad byte are the worst growth, which CESU8MaxLen allows
// for.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// char may be signed, and without the cast a byte such as 0xED would compare as negative.
unsigned char At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// A three-byte surrogate form ED A0..BF 80..BF at i, as its code unit; 0 when there is none.
std::uint32_t SurrogateAt(std::string_view s, std::size_t i) {
  // The length test comes first, so a form cut off by the end of s is not read past it.
  if (i + 3 > s.size() || At(s, i) != 0xED || (At(s, i + 1) & 0xE0) != 0xA0 ||
      (At(s, i + 2) & 0xC0) != 0x80) {
    return 0;
  }
  // ED A0 80 gives 0xD800 and ED BF BF gives 0xDFFF, the two ends of the surrogate range.
  return 0xD000 | (At(s, i + 1) & 0x3F) << 6 | (At(s, i + 2) & 0x3F);
}

// Takes only surrogates, whose first byte is the same for the whole range; 0xD83D becomes ED A0
// BD. Returns the position after the last byte written.
char* PutSurrogate(char* p, std::uint32_t u) {
  *p++ = static_cast<char>(0xED);
  *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  *p++ = static_cast<char>(0x80 | (u & 0x3F));
  return p;
}

}  // namespace

std::size_t WriteCESU8(std::string_view s, char* out) {
  char* p = out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = UTF8SequenceLen(s, i);
    if (n == 4) {
      const std::uint32_t cp = (At(s, i) & 0x07) << 18 | (At(s, i + 1) & 0x3F) << 12 |
                               (At(s, i + 2) & 0x3F) << 6 | (At(s, i + 3) & 0x3F);
      // For U+1F600 this is 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
      // 0x200, give 0xDE00. Four bytes become six.
      const std::uint32_t v = cp - 0x10000;
      p = PutSurrogate(p, 0xD800 | (v >> 10));
      p = PutSurrogate(p, 0xDC00 | (v & 0x3FF));
      i += 4;
    } else if (n > 0) {
      for (std::size_t k = 0; k < n; ++k) *p++ = s[i + k];
      i += n;
    } else {
      for (int k = 0; k < 3; ++k) *p++ = kReplacement[k];
      // Moves on by a single byte, so a valid sequence right after a bad byte is still found.
      ++i;
    }
  }
  return static_cast<std::size_t>(p - out);
}

bool NeedsCESU8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (At(s, i) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = UTF8SequenceLen(s, i);
    if (n == 0 || n == 4) return true;
    i += n;
  }
  return false;
}

void AppendUTF8FromCESU8(std::string& out, std::string_view s) {
  // Valid text is not copied byte by byte but appended in one piece when something must be
  // replaced, or at the end.
  std::size_t run = 0;  // start of the bytes copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    if (At(s, i) < 0x80) {
      ++i;
      continue;
    }
    if (const std::size_t n = UTF8SequenceLen(s, i); n > 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    const std::uint32_t hi = SurrogateAt(s, i);
    // A low surrogate counts only directly after a high one. After two high ones the first is
    // replaced alone and the second is looked at again in the next round.
    const std::uint32_t lo = hi >= 0xD800 && hi < 0xDC00 ? SurrogateAt(s, i + 3) : 0;
    if (lo >= 0xDC00) {
      // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      const std::uint32_t cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      i += 6;
    } else {
      out.append(kReplacement);
      // A lone surrogate is replaced as a whole, any other bad byte by itself.
      i += hi != 0 ? 3 : 1;
    }
    run = i;
  }
  out.append(s.substr(run));
}

}  // namespace crv::core::handler::functions
