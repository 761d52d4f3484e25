/*
 * Checks the encoding helpers for base64, hex, JSON strings and JSON numbers, mostly through
 * tables that pair an input with its exact text, value or error message. Where a function appends,
 * the output often starts as "x", so that overwriting the buffer would show. Decoders are checked
 * both for what they accept and for the offset or byte they blame. Floats get a fixed table and
 * then a large seeded random run, which compares them with the standard library's own conversions.
 * The last tests probe range limits, where a value one step further must give an empty optional.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "utils/encoding/base64.h"
#include "utils/encoding/hex.h"
#include "utils/encoding/json_number.h"
#include "utils/encoding/json_string.h"

namespace crv::utils::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the view's own length, so zero bytes inside it survive when the view was built with an
// explicit size.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesInEveryForm) {
  // The inputs cover each remainder modulo three. The bytes fb ff split into 62, 63 and 60, so
  // they bring out both characters in which the alphabets differ: "+/8=" against "-_8".
  const struct {
    std::string_view in, std, raw_url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xfe\xfd", "//79", "__79"},
      {std::string_view("\xfb\xff\x00\x10\x83\xbf\x7e", 7), "+/8AEIO/fg==", "-_8AEIO_fg"},
  };
  for (const auto& c : cases) {
    const Bytes in = B(c.in);
    EXPECT_EQ(Base64Encode(in), c.std);
    EXPECT_EQ(Base64Encode(in, kRawURLBase64), c.raw_url);
    EXPECT_EQ(Base64Len(in.size()), c.std.size());
    EXPECT_EQ(Base64Len(in.size(), kRawURLBase64), c.raw_url.size());
    // Appending keeps what the buffer held.
    std::string out = "x";
    AppendBase64(out, in, {Base64Alphabet::kURL, true});
    // The table has no column for URL-safe text with padding, so it is derived from the standard
    // one by swapping the two differing characters; the '=' stay.
    std::string url(c.std);
    for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    EXPECT_EQ(out, "x" + url);
  }
}

// The tolerance of each reader: the codec's text form and the application records (padded, line
// breaks skipped), schema JSON (either alphabet, padding optional) and JWT segments (URL-safe, no
// stray bits). A failure names the offset of the first character that cannot stand there.
TEST(Base64, DecodesWithTheToleranceAsked) {
  // Offsets count skipped line breaks too: in "AQ\n\n==AQ==" the padding is complete after offset
  // 5, so the 'A' at 6 is the fault. A text that ends too early is blamed at its length, which is
  // why "+/8" gives 3 and "+/8\n" gives 4 under required padding.
  const struct {
    const char* tolerance;
    Base64Tolerance t;
    std::string_view in;
    Bytes want;
    int error_at;  // -1: decodes
  } cases[] = {
      {"padded", kBase64Padded, "", {}, -1},
      {"padded", kBase64Padded, "+w==", {0xfb}, -1},
      {"padded", kBase64Padded, "+/8=", {0xfb, 0xff}, -1},
      {"padded", kBase64Padded, "+/8A", {0xfb, 0xff, 0x00}, -1},
      {"padded", kBase64Padded, "+/8AEIO/fg==", {0xfb, 0xff, 0x00, 0x10, 0x83, 0xbf, 0x7e}, -1},
      {"padded", kBase64Padded, "+/8A\r\nEA==\n", {0xfb, 0xff, 0x00, 0x10}, -1},
      {"padded", kBase64Padded, "+w=\r\n=\r\n", {0xfb}, -1},
      {"padded", kBase64Padded, "+x==", {0xfb}, -1},  // stray bits are not looked at
      {"padded", kBase64Padded, "+/8", {}, 3},
      {"padded", kBase64Padded, "+/8\n", {}, 4},
      {"padded", kBase64Padded, "+/8A!", {}, 4},
      {"padded", kBase64Padded, "=AAA", {}, 0},
      {"padded", kBase64Padded, "+/8A=", {}, 4},
      {"padded", kBase64Padded, "+w=A", {}, 3},
      {"padded", kBase64Padded, "+w==AAAA", {}, 4},
      {"padded", kBase64Padded, "+w===", {}, 4},
      {"padded", kBase64Padded, "+w=", {}, 3},
      {"padded", kBase64Padded, "A*I=", {}, 1},
      {"padded", kBase64Padded, "AQ\n\n==AQ==", {}, 6},
      {"padded", kBase64Padded, "-_8=", {}, 0},
      {"lenient", kBase64Lenient, "+/8=", {0xfb, 0xff}, -1},
      {"lenient", kBase64Lenient, "+/8", {0xfb, 0xff}, -1},
      {"lenient", kBase64Lenient, "-_8", {0xfb, 0xff}, -1},
      {"lenient", kBase64Lenient, "+_8", {0xfb, 0xff}, -1},
      {"lenient", kBase64Lenient, "Zg=====", {'f'}, -1},
      {"lenient", kBase64Lenient, "Zm9vYg", B("foob"), -1},
      {"lenient", kBase64Lenient, "+x", {0xfb}, -1},
      {"lenient", kBase64Lenient, "A", {}, 1},
      {"lenient", kBase64Lenient, "AAAAA==", {}, 5},
      {"lenient", kBase64Lenient, "A*==", {}, 1},
      {"lenient", kBase64Lenient, "Zm=9", {}, 3},
      {"lenient", kBase64Lenient, "Zm9v\n", {}, 4},
      {"raw url", kBase64RawURL, "", {}, -1},
      {"raw url", kBase64RawURL, "-_8", {0xfb, 0xff}, -1},
      {"raw url", kBase64RawURL, "-_8=", {0xfb, 0xff}, -1},
      {"raw url", kBase64RawURL, "_w", {0xff}, -1},
      {"raw url", kBase64RawURL, "+/8", {}, 0},
      {"raw url", kBase64RawURL, "-_9", {}, 2},
      {"raw url", kBase64RawURL, "_x", {}, 1},
      {"raw url", kBase64RawURL, "AAAAB", {}, 5},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.t);
    if (c.error_at < 0) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
      // success.
      ASSERT_TRUE(r.ok()) << c.tolerance << " " << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.tolerance << " " << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.tolerance << " " << c.in;
      EXPECT_EQ(r.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.error_at))
          << c.tolerance << " " << c.in;
    }
  }
}

TEST(Base64, EveryTailLengthRoundTrips) {
  // Lengths 0 to 8 give each tail length both alone and after whole groups. The leading fb ff make
  // the alphabets differ from the first digit on.
  const Bytes all = {0xfb, 0xff, 0x00, 0x10, 0x83, 0xbf, 0x7e, 0x01};
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const Bytes data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    // Only matching pairs are listed: unpadded text would fail under kBase64Padded at lengths that
    // leave a tail, and kBase64RawURL refuses '+' and '/'.
    for (auto [form, t] : {std::pair{kStdBase64, kBase64Padded},
                           {kStdBase64, kBase64Lenient},
                           {kRawURLBase64, kBase64Lenient},
                           {kRawURLBase64, kBase64RawURL}}) {
      const std::string text = Base64Encode(data, form);
      // The room may exceed the need but must not fall short: one byte padded is four characters
      // with room for 3, unpadded it is two characters with room for exactly 1.
      EXPECT_LE(n, Base64DecodedMaxLen(text.size()));
      auto back = Base64Decode(text, t);
      ASSERT_TRUE(back.ok()) << text;
      EXPECT_EQ(*back, data) << text;
    }
  }
}

TEST(Hex, EncodesInEitherCase) {
  // 0x00 and 0x1b show that leading zeros are kept, two digits for each byte; 0xa9 and 0xff show
  // the letter case.
  const Bytes b = {0x00, 0x1b, 0xa9, 0xff};
  EXPECT_EQ(HexEncode(b), "001ba9ff");
  EXPECT_EQ(HexEncode(b, HexCase::kUpper), "001BA9FF");
  EXPECT_EQ(HexEncode({}), "");
  std::string out = "x";
  AppendHex(out, b);
  EXPECT_EQ(out, "x001ba9ff");
}

// Digits are checked before the length, and a byte that is no printable character is named by
// its code alone.
TEST(Hex, DecodesEitherCaseAndNamesTheFirstFault) {
  // An empty error marks a valid input. "0g1" has both an odd length and a bad digit and must
  // report the digit, while "26011bd" has good digits alone and reports the length. For
  // "0a\xC3\xA9" the message names the single byte C3, not the character that the two bytes form.
  const struct {
    std::string_view in;
    Bytes want;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"00ff7Ab0", {0x00, 0xff, 0x7a, 0xb0}, ""},
      {"26011bd", {}, "encoding/hex: odd length hex string"},
      {"26011bdg", {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"0G12", {}, "encoding/hex: invalid byte: U+0047 'G'"},
      {"0g1", {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"0a1 2c", {}, "encoding/hex: invalid byte: U+0020 ' '"},
      {"0a\xC3\xA9", {}, "encoding/hex: invalid byte: U+00C3"},
      {std::string_view("\0a", 2), {}, "encoding/hex: invalid byte: U+0000"},
      {"\x7f", {}, "encoding/hex: invalid byte: U+007F"},
  };
  for (const auto& c : cases) {
    const Status st = ValidateHex(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok()) << c.in;
      EXPECT_EQ(st.error().message(), c.error) << c.in;
      // DecodeValidHex returns no status to check here, so it is called only on text that
      // ValidateHex accepted.
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.in << ": " << st.error().message();
    // Two digits make one byte, and the length is known to be even by now.
    Bytes out(c.in.size() / 2);
    DecodeValidHex(c.in, out.data());
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONString, EscapesAndRepairs) {
  const struct {
    std::string in, minimal, html;
  } cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")", R"("\n\r\t\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
      {"<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\"", "\"\xe2\x80\xaa\""},  // the next code point is kept
      {"\xc2\xb5s", "\"\xc2\xb5s\"", "\"\xc2\xb5s\""},           // valid two-byte sequence
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},               // valid four-byte sequence
      {"a\xffz", "\"a\xef\xbf\xbdz\"", R"("a\ufffdz")"},  // stray byte
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\"", R"("bad\ufffd\ufffd")"},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
       R"("\ufffd\ufffd\ufffd")"},                                        // surrogate
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd")"},  // cut short at the end
      {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd")"},  // a separator cut short
      {"\x01\xff", "\"\\u0001\xef\xbf\xbd\"", R"("\u0001\ufffd")"},  // the most room escapes take
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.minimal) << c.in;
    // Cleared because this round expects the text alone, without the "x".
    out.clear();
    AppendJSONString(out, c.in, JSONEscape::kHTMLSafe);
    EXPECT_EQ(out, c.html) << c.in;
    // Into a buffer, in the room it asks for.
    std::string buf(JSONStringMaxLen(c.in.size()), '\0');
    // WriteJSONString returns the length it wrote, and the buffer is cut to that. Sizing it by
    // JSONStringMaxLen first matters, since a single byte such as 0x01 grows to six characters
    // besides the quotes.
    buf.resize(WriteJSONString(buf.data(), c.in));
    EXPECT_EQ(buf, c.minimal) << c.in;
    // The buffer was cut to the previous result, so it needs its full room back before the second
    // write.
    buf.assign(JSONStringMaxLen(c.in.size()), '\0');
    buf.resize(WriteJSONString(buf.data(), c.in, JSONEscape::kHTMLSafe));
    EXPECT_EQ(buf, c.html) << c.in;
  }
}

TEST(JSONString, HTMLSafeModeEscapesWhatHTMLAndScriptsReadAsSyntax) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours stay
      {"\xe2\x80", R"("\ufffd\ufffd")"},  // escaped, so the text stays ASCII
      {"q\"\x01", R"("q\"\u0001")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(out, in, JSONEscape::kHTMLSafe);
    EXPECT_EQ(out, want);
  }
  // The default mode must leave the same characters raw, which shows that the escaping above comes
  // from the mode.
  std::string plain;
  AppendJSONString(plain, "<&>\xe2\x80\xa8");
  EXPECT_EQ(plain, "\"<&>\xe2\x80\xa8\"");
}

// Every finite value reads back to itself from its text.
TEST(JSONNumber, FloatsAreShortestAndReadBack) {
  // The rows on both sides of each bound fix where the notation changes: 1e-6 is still plain and
  // 1e-7 takes an exponent, 1e20 is plain and 1e21 is not. A positive exponent carries its '+',
  // and exponents have no leading zeros.
  const struct {
    float v;
    const char* text;
  } f32[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {868.1f, "868.1"},
      {-35.0f, "-35"},
      {5.2f, "5.2"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {0.00012345f, "0.00012345"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {123456789.0f, "123456790"},  // the shortest digits, not the float's exact value
      {FLT_MAX, "3.4028235e+38"},
      {-FLT_MAX, "-3.4028235e+38"},
      {FLT_MIN, "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : f32) {
    std::string out = "x";
    AppendJSONFloat(out, c.v, JSONNonFinite::kNull);
    EXPECT_EQ(out, std::string("x") + c.text);
    const float back = std::strtof(c.text, nullptr);
    EXPECT_EQ(back, c.v) << c.text;
    // Needed besides the comparison above, because -0.0f equals 0.0f and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(back), std::signbit(c.v)) << c.text;
  }
  // The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold; it is already
  // 9007199254740992 before any formatting.
  const struct {
    double v;
    const char* text;
  } f64[] = {
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {2.5e-7, "2.5e-7"},
      {1.2345678901234567e19, "12345678901234567000"},
      {-1e-10, "-1e-10"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : f64) {
    char buf[kMaxJSONNumber];
    // The string is built from the returned length, so the test does not rely on a terminating
    // zero in the buffer.
    EXPECT_EQ(std::string(buf, FormatJSONFloat(buf, c.v, JSONNonFinite::kString)), c.text);
    EXPECT_EQ(std::strtod(c.text, nullptr), c.v) << c.text;
  }
}

// The significant digits of a number's text, without sign, point, exponent and the zeros that
// only place the point.
std::string SignificantDigits(std::string_view text) {
  // Without an 'e', find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('e'));
  std::string d;
  for (const char c : text) {
    if (c >= '0' && c <= '9') d += c;
  }
  // "0.00012345" has the digits 000012345 and leaves "12345"; "100" leaves "1". For zero this line
  // already removes everything, and in the next one npos + 1 wraps to 0, which is a valid position
  // in the empty string.
  d.erase(0, d.find_first_not_of('0'));
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

// Whatever the value, the text reads back to it and holds the shortest digits that do so, the
// exponent form's: also from 2^24 (2^53 for doubles) on, where plain fixed notation would print
// every digit of the whole number.
template <typename F, typename Bits>
void ExpectShortestAndExact(Bits bits) {
  F v;
  // Copies the bit pattern instead of converting the number, so Bits must be as wide as F. Random
  // patterns also hit NaN and the infinities, which have no digits to compare and are left out by
  // the next line.
  std::memcpy(&v, &bits, sizeof v);
  if (!std::isfinite(v)) return;
  char buf[kMaxJSONNumber];
  const std::string text(buf, FormatJSONFloat(buf, v, JSONNonFinite::kNull));
  char sci[kMaxJSONNumber];
  // Without a precision, to_chars yields the shortest digits that read back to v, so it serves as
  // the reference for the digit count and the digits themselves.
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  F back{};
  std::from_chars(text.data(), text.data() + text.size(), back);
  // A failed ASSERT leaves only this function; the loop that calls it goes on with the next value.
  ASSERT_EQ(back, v) << text;
  ASSERT_EQ(SignificantDigits(text), SignificantDigits({sci, r.ptr})) << text;
}

TEST(JSONNumber, AnyFloatIsShortestAndReadsBack) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 100000; ++i) {
    // The cast keeps the low 32 bits, a full float pattern.
    ExpectShortestAndExact<float>(static_cast<std::uint32_t>(rng()));
    ExpectShortestAndExact<double>(rng());
    // Whole numbers around the bounds of exactness and of the plain notation.
    const auto whole = static_cast<double>(rng() >> (rng() % 64));
    // The shift by 0 to 63 spreads the values over all magnitudes; unshifted, half of them would
    // be 2^63 or more and small whole numbers would hardly occur.
    ExpectShortestAndExact<double>(std::bit_cast<std::uint64_t>(whole));
    // From 2^24 on the cast to float may round, but the result is still a whole number, and it
    // stays finite since 2^64 is far below FLT_MAX.
    ExpectShortestAndExact<float>(std::bit_cast<std::uint32_t>(static_cast<float>(whole)));
  }
}

TEST(JSONNumber, NonFiniteFloatsAsNullOrNames) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char *null, *name;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "null", "\"NaN\""},
      {kInf, "null", "\"Infinity\""},
      {-kInf, "null", "\"-Infinity\""},
  };
  for (const auto& c : cases) {
    for (auto [nf, want] :
         {std::pair{JSONNonFinite::kNull, c.null}, {JSONNonFinite::kString, c.name}}) {
      std::string d, f;
      AppendJSONFloat(d, c.v, nf);
      // NaN and the infinities survive the narrowing, so the float version must give the same text
      // as the double one.
      AppendJSONFloat(f, static_cast<float>(c.v), nf);
      EXPECT_EQ(d, want);
      EXPECT_EQ(f, want);
    }
  }
}

TEST(JSONNumber, Integers) {
  std::string out;
  // The lowest int64 has no positive counterpart in its type, so a formatter that simply negated
  // it would overflow.
  AppendJSONInt(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  AppendJSONInt(out, 0);
  out += ' ';
  AppendJSONUint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 0 18446744073709551615");
}

// A number fits an integer field at the ends of its range and not one beyond; a double only when
// it is whole. 2^63 is the double that INT64_MAX rounds to, and does not fit.
TEST(JSONNumber, IntegersFitTheirRange) {
  // The argument's type is part of each case: the same target is tried from signed and unsigned
  // 64-bit sources. A plain cast would turn 256 into 0 and -1 into 255; both must give nullopt
  // instead.
  EXPECT_EQ(IntegerFromJSON<std::uint8_t>(std::uint64_t{255}), 255);
  EXPECT_EQ(IntegerFromJSON<std::uint8_t>(std::uint64_t{256}), std::nullopt);
  EXPECT_EQ(IntegerFromJSON<std::uint8_t>(std::int64_t{-1}), std::nullopt);
  EXPECT_EQ(IntegerFromJSON<std::int8_t>(std::int64_t{-128}), -128);
  EXPECT_EQ(IntegerFromJSON<std::int8_t>(std::int64_t{-129}), std::nullopt);
  EXPECT_EQ(IntegerFromJSON<std::int8_t>(std::uint64_t{127}), 127);
  EXPECT_EQ(IntegerFromJSON<std::int8_t>(std::uint64_t{128}), std::nullopt);
  EXPECT_EQ(IntegerFromJSON<std::int32_t>(std::int64_t{INT32_MIN}), INT32_MIN);
  EXPECT_EQ(IntegerFromJSON<std::int32_t>(std::int64_t{INT32_MIN} - 1), std::nullopt);
  EXPECT_EQ(IntegerFromJSON<std::uint32_t>(std::uint64_t{UINT32_MAX}), UINT32_MAX);
  EXPECT_EQ(IntegerFromJSON<std::uint32_t>(std::uint64_t{UINT32_MAX} + 1), std::nullopt);
  EXPECT_EQ(IntegerFromJSON<std::int64_t>(std::uint64_t{INT64_MAX}), INT64_MAX);
  // 2^63 as an unsigned source would become negative in a cast to int64.
  EXPECT_EQ(IntegerFromJSON<std::int64_t>(std::uint64_t{INT64_MAX} + 1), std::nullopt);
  EXPECT_EQ(IntegerFromJSON<std::uint64_t>(std::uint64_t{UINT64_MAX}), UINT64_MAX);
  EXPECT_EQ(IntegerFromJSON<std::uint64_t>(std::int64_t{INT64_MIN}), std::nullopt);

  // Empty braces mean that the value does not fit. The columns part at their bounds: 2^63 fits
  // only uint64, -2^63 only int64, and 2147483648 is one too many for int32. Negative zero counts
  // as a plain 0 even for the unsigned type.
  const struct {
    double v;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<std::int32_t> i32;
  } doubles[] = {
      {4096.0, 4096, 4096, 4096},
      {-0.0, 0, 0, 0},
      {1.5, {}, {}, {}},
      {-1.0, -1, {}, -1},
      {2147483647.0, 2147483647, 2147483647, 2147483647},
      {2147483648.0, 2147483648, 2147483648, {}},
      {-2147483648.0, -2147483648, {}, INT32_MIN},
      {-2147483649.0, -2147483649, {}, {}},
      {9223372036854775808.0, {}, 9223372036854775808u, {}},
      {-9223372036854775808.0, INT64_MIN, {}, {}},
      {18446744073709549568.0, {}, 18446744073709549568u, {}},  // the last double below 2^64
      {18446744073709551616.0, {}, {}, {}},
      {std::numeric_limits<double>::quiet_NaN(), {}, {}, {}},
      {std::numeric_limits<double>::infinity(), {}, {}, {}},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(IntegerFromJSON<std::int64_t>(c.v), c.i64) << c.v;
    EXPECT_EQ(IntegerFromJSON<std::uint64_t>(c.v), c.u64) << c.v;
    EXPECT_EQ(IntegerFromJSON<std::int32_t>(c.v), c.i32) << c.v;
  }
}

// What rounds to the float maximum fits, even from just above it; from half a unit in the last
// place above it, a double rounds to infinity and does not.
TEST(JSONNumber, FloatsFitWhenTheyRoundToAFiniteFloat) {
  // Halfway between FLT_MAX, 0x1.fffffep+127, and 2^128. The tie goes to the even neighbour, which
  // is 2^128 and so infinity; the double just below it still rounds down to FLT_MAX.
  constexpr double kOverflow = 0x1.ffffffp+127;
  // Losing precision is no failure: 1e-50 becomes 0 and 0.1 the nearest float. An infinity passes
  // through as infinity, whereas a finite double that would turn into one gives nullopt.
  const struct {
    double v;
    std::optional<float> want;
  } cases[] = {
      {3.4028235e38, FLT_MAX},
      {-3.4028235e38, -FLT_MAX},
      {FLT_MAX, FLT_MAX},
      {std::nextafter(kOverflow, 0.0), FLT_MAX},
      {kOverflow, std::nullopt},
      {-kOverflow, std::nullopt},
      {3.5e38, std::nullopt},
      {1e300, std::nullopt},
      {1e-50, 0.0f},
      {0.1, 0.1f},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatFromJSON(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace crv::utils::encoding
