/*
 * Runs one set of text, binary and failure checks over eleven FixedBytes types, then tests hex
 * parsing, byte order, conversions, ordering and hashing with fixed values. In the typed part,
 * FormsOf and FailuresOf carry out the operations and pack the outcomes into plain structs, which
 * CheckForms and CheckFailures compare with expectations derived from the size and the error name.
 * Both halves take their lengths from the same helpers, so that an index means the same case in
 * each.
 */
#include "core/types/identifiers.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/types/types.h"

namespace crv::core::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every member of the family with its size and the name in its length error.
template <class T, std::size_t N, const char* Name>
struct Case {
  using Type = T;
  static constexpr std::size_t kN = N;
  static constexpr const char* kName = Name;
};
// Named arrays, because a string literal cannot be a template argument for the const char*
// parameter of Case.
constexpr char kEUI64[] = "EUI64";
constexpr char kDevAddr[] = "DevAddr";
constexpr char kAES[] = "AES128Key";
constexpr char kDevNonce[] = "DevNonce";
constexpr char kAppNonce[] = "AppNonce";
constexpr char kNetID[] = "NetID";

// The typed tests only run a type's operations and note what they gave; the checks are plain
// functions, so that they are compiled once instead of once for each of the eleven types.

// What TextAndBinaryForms does with one type.
struct Forms {
  bool read_binary;
  std::string text;
  Bytes bytes;
  std::string formatted;
  bool read_lower;
  bool lower_equal;
  std::string zero_text;
  std::size_t zero_size;
  Bytes zero_bytes;
  bool read_empty;
  bool empty_is_zero;
};

// The binary read fills v, and the other results are measured against it, so data must hold
// exactly the size of T and lower_text must spell the same bytes.
template <class T>
Forms FormsOf(const Bytes& data, std::string_view lower_text) {
  Forms f;
  T v;
  f.read_binary = v.UnmarshalBinary(data).ok();
  f.text = v.String();
  f.bytes = v.Bytes();
  f.formatted = fmt::format("{}", v);

  // Reading takes either case although String writes upper case, so the lower-case text must lead
  // to the same value.
  T lower;
  f.read_lower = lower.UnmarshalText(lower_text).ok();
  f.lower_equal = lower == v;

  T zero;
  f.zero_text = zero.String();
  f.zero_size = zero.Size();
  f.zero_bytes = zero.Bytes();
  // Starts from the filled value, so that reading empty text has to overwrite it; a read that did
  // nothing would leave back different from zero.
  T back = v;
  f.read_empty = back.UnmarshalText("").ok();
  f.empty_is_zero = back == zero;
  return f;
}

// The n bytes A0 A1 ... and their text.
std::pair<Bytes, std::string> Sample(std::size_t n) {
  Bytes data(n);
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    // Sizes go up to 16, so the bytes run at most from A0 to AF and differ from one another, which
    // exposes swapped positions. Three bytes give "A0A1A2", and the letters make sure that Lower
    // really changes the text.
    data[i] = static_cast<std::uint8_t>(0xA0 + i);
    text += fmt::format("{:02X}", data[i]);
  }
  return {data, text};
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(c));
  return text;
}

void CheckForms(const Forms& f, std::size_t n, std::string_view name, const Bytes& data,
                const std::string& text) {
  // Stops here on failure, since the text, bytes and formatted form below were all taken from the
  // value this read should have filled.
  ASSERT_TRUE(f.read_binary);
  EXPECT_EQ(f.text, text);
  EXPECT_EQ(f.bytes, data);
  // Keys format as a placeholder, so that no log line or error text carries one.
  const bool key = name == kAES;
  EXPECT_EQ(f.formatted, key ? "<redacted>" : text);

  ASSERT_TRUE(f.read_lower);
  EXPECT_TRUE(f.lower_equal);

  // The zero value: empty text both ways, but n zero bytes in binary.
  EXPECT_EQ(f.zero_text, "");
  EXPECT_EQ(f.zero_size, n);
  EXPECT_EQ(f.zero_bytes, Bytes(n));
  ASSERT_TRUE(f.read_empty);
  EXPECT_TRUE(f.empty_is_zero);
}

// What one failed read gave, and whether it kept the old value or left zero.
struct Failure {
  bool ok;
  std::string error;
  // With a nonzero old value, kept and zero cannot both be true, so the pair tells an untouched
  // value from a cleared one.
  bool kept;
  bool zero;
};

template <class T>
Failure FailureOf(const Status& st, const T& v, const T& old) {
  // The message is fetched after a failure alone; a success is recorded with an empty text.
  return {st.ok(), st.ok() ? std::string() : st.error().message(), v == old, v == T{}};
}

// The reads of FailedReads: binary and Unmarshal at n - 1, n + 1 and 0 bytes, text at 2n - 1 and
// 2n + 1 characters, and text with a bad last digit.
struct Failures {
  Failure binary[3];
  Failure unmarshal[3];
  Failure text[2];
  Failure bad_digit;
};

// For a size of 2 these are 1, 3 and 0 bytes. Empty binary input is a length error, unlike empty
// text.
std::array<std::size_t, 3> BinaryLengths(std::size_t n) { return {n - 1, n + 1, 0}; }
// For a size of 2 these are 3 and 5 characters. Zero is left out because empty text is a valid
// zero value.
std::array<std::size_t, 2> TextLengths(std::size_t n) { return {2 * n - 1, 2 * n + 1}; }

// For a size of 2 this is "000G". The length is right, so the read gets as far as the digit check,
// and the fault comes last, after digits that a decoder writing as it goes would already have
// stored.
std::string BadDigit(std::size_t n) {
  std::string bad(2 * n, '0');
  bad[2 * n - 1] = 'G';
  return bad;
}

template <class T>
Failures FailuresOf(std::size_t n) {
  Failures r;
  T old;
  // Neither zero nor a byte used in the inputs below, so a cleared value or a partial copy shows
  // up as a difference.
  old.bytes.fill(0x5A);

  const auto binary = BinaryLengths(n);
  for (std::size_t i = 0; i < binary.size(); ++i) {
    T v = old;
    Status st = v.UnmarshalBinary(Bytes(binary[i], 1));
    r.binary[i] = FailureOf(st, v, old);
    // Runs on the same v, which should still hold the old bytes after the failed UnmarshalBinary,
    // so a zero afterwards comes from Unmarshal itself.
    st = v.Unmarshal(Bytes(binary[i], 1));
    r.unmarshal[i] = FailureOf(st, v, old);
  }
  const auto text = TextLengths(n);
  for (std::size_t i = 0; i < text.size(); ++i) {
    T v = old;
    // The characters are valid digits, which leaves the length as the one reason to fail.
    r.text[i] = FailureOf(v.UnmarshalText(std::string(text[i], '1')), v, old);
  }
  T v = old;
  r.bad_digit = FailureOf(v.UnmarshalText(BadDigit(n)), v, old);
  return r;
}

void CheckFailures(const Failures& r, std::size_t n, std::string_view name) {
  const std::string length_error = "crv/core: Invalid length for " + std::string(name);

  const auto binary = BinaryLengths(n);
  for (std::size_t i = 0; i < binary.size(); ++i) {
    ASSERT_FALSE(r.binary[i].ok) << binary[i];
    EXPECT_EQ(r.binary[i].error, length_error);
    EXPECT_TRUE(r.binary[i].kept) << "UnmarshalBinary keeps the old value";

    ASSERT_FALSE(r.unmarshal[i].ok);
    EXPECT_EQ(r.unmarshal[i].error, length_error);
    EXPECT_TRUE(r.unmarshal[i].zero) << "Unmarshal leaves zero";
  }

  for (const Failure& f : r.text) {
    ASSERT_FALSE(f.ok);
    EXPECT_EQ(f.error, "wrong input length");
    EXPECT_TRUE(f.kept);
  }

  ASSERT_FALSE(r.bad_digit.ok);
  EXPECT_EQ(r.bad_digit.error, "encoding/hex: invalid byte: U+0047 'G'");
  EXPECT_TRUE(r.bad_digit.kept) << "a bad last digit must not leave earlier bytes written";
}

// The parameter is a Case, not the value type itself; the tests take the type, size and name out
// of it.
template <class C>
class FixedBytesTest : public ::testing::Test {};
using AllTypes =
    ::testing::Types<Case<EUI64, 8, kEUI64>, Case<AppEUI, 8, kEUI64>, Case<DevEUI, 8, kEUI64>,
                     Case<DevAddr, 4, kDevAddr>, Case<AES128Key, 16, kAES>, Case<AppKey, 16, kAES>,
                     Case<AppSKey, 16, kAES>, Case<NwkSKey, 16, kAES>, Case<DevNonce, 2, kDevNonce>,
                     Case<AppNonce, 3, kAppNonce>, Case<NetID, 3, kNetID>>;
TYPED_TEST_SUITE(FixedBytesTest, AllTypes);

TYPED_TEST(FixedBytesTest, TextAndBinaryForms) {
  using T = typename TypeParam::Type;
  constexpr std::size_t n = TypeParam::kN;
  static_assert(T::kSize == n);
  const auto [data, text] = Sample(n);
  CheckForms(FormsOf<T>(data, Lower(text)), n, TypeParam::kName, data, text);
}

TYPED_TEST(FixedBytesTest, FailedReads) {
  CheckFailures(FailuresOf<typename TypeParam::Type>(TypeParam::kN), TypeParam::kN,
                TypeParam::kName);
}

TEST(FixedBytes, ParseHEX) {
  // An empty error marks a row that must succeed. Three bytes need six characters, so the rows
  // with five and eight fail on length. The last two rows have six bytes and reach the digit
  // check; the two-byte character there is reported by its first byte, C3. Its literal is split
  // because the hex escape would otherwise swallow the following "2c".
  struct {
    std::string_view text;
    std::size_t n;
    Bytes want;
    std::string error;
  } cases[] = {
      {"", 3, {0, 0, 0}, ""},
      {"0a1B2c", 3, {0x0A, 0x1B, 0x2C}, ""},
      {"0a1B2", 3, {}, "wrong input length"},
      {"0a1B2c3d", 3, {}, "wrong input length"},
      {"0a1 2c", 3, {}, "encoding/hex: invalid byte: U+0020 ' '"},
      {"0a\xC3\xA9"
       "2c",
       3,
       {},
       "encoding/hex: invalid byte: U+00C3"},
  };
  for (const auto& c : cases) {
    auto r = ParseHEX(c.text, c.n);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FixedBytes, ValuesInDisplayOrder) {
  DevEUI eui;
  ASSERT_TRUE(eui.Unmarshal(Bytes{0x00, 0x04, 0xA3, 0x0B, 0x00, 0x1C, 0x05, 0x30}).ok());
  EXPECT_EQ(eui.String(), "0004A30B001C0530");

  DevAddr addr{{0x26, 0x01, 0x1B, 0x2C}};
  EXPECT_EQ(addr.String(), "26011B2C");
  std::uint8_t buf[4] = {};
  EXPECT_EQ(addr.MarshalTo(buf), 4u);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x26, 0x01, 0x1B, 0x2C}));
  // A short buffer gets what fits; the count is still the size.
  std::uint8_t short_buf[3] = {};
  EXPECT_EQ(addr.MarshalTo(short_buf), 4u);
  EXPECT_EQ(Bytes(short_buf, short_buf + 3), (Bytes{0x26, 0x01, 0x1B}));

  NetID net{{0x00, 0x00, 0x13}};
  EXPECT_EQ(net.String(), "000013");
  // One nonzero byte is enough for a value to count as set, and its leading zeros are then written
  // out.
  EXPECT_FALSE(net.IsEmpty());
  EXPECT_TRUE(NetID{}.IsEmpty());
  EXPECT_EQ(NetID{}.String(), "");
  EXPECT_EQ(DevNonce{}.String(), "");

  auto parsed = ParseDevAddr("26011b2c");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, addr);
  // One byte of hex where eight are needed: the typed parsers do not pad short text.
  EXPECT_FALSE(ParseEUI64("00").ok());
  auto key = ParseAES128Key("000102030405060708090A0B0C0D0E0F");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->bytes[15], 0x0F);
}

// IsEmpty is constrained by the family, so for a nonce the call is not a valid expression and the
// concept is false instead of the build failing.
template <class T>
concept HasIsEmpty = requires(const T& v) {
  v.IsEmpty();
};
// The function-style cast also accepts explicit conversions, which is_convertible_v does not.
template <class From, class To>
concept Converts = requires(const From& v) {
  To(v);
};

TEST(FixedBytes, DistinctTypesWithBaseConversions) {
  static_assert(!std::is_same_v<AppEUI, DevEUI>);
  static_assert(!std::is_same_v<AppKey, NwkSKey>);
  static_assert(!std::is_convertible_v<AppEUI, EUI64>, "conversions are explicit");
  static_assert(Converts<AppEUI, EUI64> && Converts<EUI64, DevEUI>);
  static_assert(Converts<AppSKey, AES128Key> && Converts<AES128Key, NwkSKey>);
  // The conversion operator requires one of the two tags to be the family itself, so going from
  // AppEUI to DevEUI takes two steps through EUI64.
  static_assert(!Converts<AppEUI, DevEUI>, "members convert only through their base");
  static_assert(!Converts<DevAddr, NetID>);
  static_assert(!HasIsEmpty<DevNonce> && !HasIsEmpty<AppNonce>);
  static_assert(HasIsEmpty<AppKey> && HasIsEmpty<DevAddr>);

  AppEUI app{{1, 2, 3, 4, 5, 6, 7, 8}};
  EUI64 eui = EUI64(app);
  EXPECT_EQ(eui.String(), "0102030405060708");
  EXPECT_EQ(AppEUI(eui), app);
}

TEST(FixedBytes, OrderAndHashFollowBytes) {
  // The first byte decides: a is smaller although its other bytes are larger. Comparing from the
  // last byte would reverse the result.
  DevAddr a{{0x01, 0xFF, 0xFF, 0xFF}}, b{{0x02, 0x00, 0x00, 0x00}};
  EXPECT_LT(a, b);
  std::unordered_set<DevAddr> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  // A separately built value with equal bytes must be found, which needs hash and equality to
  // agree.
  EXPECT_TRUE(set.contains(DevAddr{{0x02, 0, 0, 0}}));
}

}  // namespace
}  // namespace crv::core::types
