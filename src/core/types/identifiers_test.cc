#include "core/types/identifiers.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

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
constexpr char kEUI64[] = "EUI64";
constexpr char kDevAddr[] = "DevAddr";
constexpr char kAES[] = "AES128Key";
constexpr char kDevNonce[] = "DevNonce";
constexpr char kAppNonce[] = "AppNonce";
constexpr char kNetID[] = "NetID";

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

  T v;
  Bytes data(n);
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    data[i] = static_cast<std::uint8_t>(0xA0 + i);
    text += fmt::format("{:02X}", data[i]);
  }
  ASSERT_TRUE(v.UnmarshalBinary(data).ok());
  EXPECT_EQ(v.String(), text);
  EXPECT_EQ(v.Bytes(), data);
  // Keys format as a placeholder, so that no log line or error text carries one.
  const bool key = std::string_view(TypeParam::kName) == kAES;
  EXPECT_EQ(fmt::format("{}", v), key ? "<redacted>" : text);

  T lower;
  std::string lower_text = text;
  for (char& c : lower_text) c = static_cast<char>(std::tolower(c));
  ASSERT_TRUE(lower.UnmarshalText(lower_text).ok());
  EXPECT_EQ(lower, v);

  // The zero value: empty text both ways, but n zero bytes in binary.
  T zero;
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.Size(), n);
  EXPECT_EQ(zero.Bytes(), Bytes(n));
  T back = v;
  ASSERT_TRUE(back.UnmarshalText("").ok());
  EXPECT_EQ(back, zero);
}

TYPED_TEST(FixedBytesTest, FailedReads) {
  using T = typename TypeParam::Type;
  constexpr std::size_t n = TypeParam::kN;
  const std::string length_error = std::string("crv/core: Invalid length for ") + TypeParam::kName;

  T old;
  old.bytes.fill(0x5A);

  for (std::size_t len : {n - 1, n + 1, std::size_t{0}}) {
    T v = old;
    Status st = v.UnmarshalBinary(Bytes(len, 1));
    ASSERT_FALSE(st.ok()) << len;
    EXPECT_EQ(st.error().message(), length_error);
    EXPECT_EQ(v, old) << "UnmarshalBinary keeps the old value";

    st = v.Unmarshal(Bytes(len, 1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), length_error);
    EXPECT_EQ(v, T{}) << "Unmarshal leaves zero";
  }

  for (std::size_t len : {2 * n - 1, 2 * n + 1}) {
    T v = old;
    Status st = v.UnmarshalText(std::string(len, '1'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "wrong input length");
    EXPECT_EQ(v, old);
  }

  T v = old;
  std::string bad(2 * n, '0');
  bad[2 * n - 1] = 'G';
  Status st = v.UnmarshalText(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "encoding/hex: invalid byte: U+0047 'G'");
  EXPECT_EQ(v, old) << "a bad last digit must not leave earlier bytes written";
}

TEST(FixedBytes, ParseHEX) {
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
  EXPECT_FALSE(net.IsEmpty());
  EXPECT_TRUE(NetID{}.IsEmpty());
  EXPECT_EQ(NetID{}.String(), "");
  EXPECT_EQ(DevNonce{}.String(), "");

  auto parsed = ParseDevAddr("26011b2c");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, addr);
  EXPECT_FALSE(ParseEUI64("00").ok());
  auto key = ParseAES128Key("000102030405060708090A0B0C0D0E0F");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->bytes[15], 0x0F);
}

template <class T>
concept HasIsEmpty = requires(const T& v) {
  v.IsEmpty();
};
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
  DevAddr a{{0x01, 0xFF, 0xFF, 0xFF}}, b{{0x02, 0x00, 0x00, 0x00}};
  EXPECT_LT(a, b);
  std::unordered_set<DevAddr> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(DevAddr{{0x02, 0, 0, 0}}));
}

}  // namespace
}  // namespace crv::core::types
