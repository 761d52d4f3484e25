/*
 * Covers the text form, the binary form and the address operations of a prefix. The tables pair
 * each input with the masked address and printed text, or with the expected match, and the failure
 * cases also check what the value holds afterwards.
 */
#include "core/types/dev_addr_prefix.h"

#include <gtest/gtest.h>

namespace crv::core::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DevAddrPrefix, Parse) {
  // The printed text can differ from the input, since bits past the length are cleared and hex is
  // upper-cased: "26000FFF/24" becomes "26000F00/24". Of nine hex digits the last eight count, and
  // "020" is decimal 20. Lengths above 32 are kept as given.
  struct {
    std::string_view text;
    DevAddr addr;
    int length;
    std::string_view printed;
  } cases[] = {
      {"26000000/20", {{0x26, 0, 0, 0}}, 20, "26000000/20"},
      {"26000FFF/20", {{0x26, 0, 0, 0}}, 20, "26000000/20"},
      {"26000FFF/24", {{0x26, 0, 0x0F, 0}}, 24, "26000F00/24"},
      {"26abcdef/32", {{0x26, 0xAB, 0xCD, 0xEF}}, 32, "26ABCDEF/32"},
      {"prefix 26000000/7 and more words", {{0x26, 0, 0, 0}}, 7, "26000000/7"},
      {"126000000/8", {{0x26, 0, 0, 0}}, 8, "26000000/8"},
      {"xx/12345678/16", {{0x12, 0x34, 0, 0}}, 16, "12340000/16"},
      {"00000000/0", {}, 0, "00000000/0"},
      {"FFFFFFFF/40", {{0xFF, 0xFF, 0xFF, 0xFF}}, 40, "FFFFFFFF/40"},
      {"FFFFFFFF/255", {{0xFF, 0xFF, 0xFF, 0xFF}}, 255, "FFFFFFFF/255"},
      {"26000000/020", {{0x26, 0, 0, 0}}, 20, "26000000/20"},
  };
  for (const auto& c : cases) {
    auto p = ParseDevAddrPrefix(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->DevAddr, c.addr) << c.text;
    EXPECT_EQ(p->Length, c.length) << c.text;
    EXPECT_EQ(p->String(), c.printed) << c.text;
  }
}

TEST(DevAddrPrefix, ParseRejects) {
  for (std::string_view text : {"", "2600000/20", "26000000", "26000000/", "26000000 /20",
                                "2600000G/20", "26000000/-1", "26000000/x1"}) {
    auto p = ParseDevAddrPrefix(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().message(), "Invalid Prefix") << text;
  }
  // Lengths the one-byte binary form would wrap to a shorter, wider prefix.
  for (std::string_view text :
       {"26000000/256", "26000000/4294967316", "26000000/99999999999999999999999999999999999999"}) {
    // Cut to one byte, 256 would become 0 and cover every address. 4294967316 is 2^32 + 20, which
    // would pass for 20 if it wrapped at 32 bits.
    auto p = ParseDevAddrPrefix(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(utils::errors::GetErrType(p.error()), "invalid argument") << text;
  }

  // A failed read must leave the earlier prefix in place.
  DevAddrPrefix p{{{0x26, 0, 0, 0}}, 20};
  EXPECT_FALSE(p.UnmarshalText("nothing here").ok());
  EXPECT_EQ(p, (DevAddrPrefix{{{0x26, 0, 0, 0}}, 20}));
  ASSERT_TRUE(p.UnmarshalText("12340000/16").ok());
  EXPECT_EQ(p, (DevAddrPrefix{{{0x12, 0x34, 0, 0}}, 16}));
}

TEST(DevAddrPrefix, BinaryForm) {
  DevAddrPrefix p{{{0x26, 0, 0, 0}}, 20};
  // Length 20 is 0x14 and comes ahead of the address.
  EXPECT_EQ(p.Bytes(), (Bytes{0x14, 0x26, 0, 0, 0}));
  std::uint8_t buf[5] = {};
  EXPECT_EQ(p.MarshalTo(buf), p.Size());
  EXPECT_EQ(Bytes(buf, buf + 5), p.Bytes());
  // Only the low 8 bits of a long length survive.
  EXPECT_EQ((DevAddrPrefix{{{1, 2, 3, 4}}, 0x120}).Bytes()[0], 0x20);

  DevAddrPrefix read;
  // 0x18 is 24 bits, so the last address byte is cleared on reading.
  ASSERT_TRUE(read.UnmarshalBinary(Bytes{0x18, 0x26, 0x0F, 0xFF, 0xFF}).ok());
  EXPECT_EQ(read, (DevAddrPrefix{{{0x26, 0x0F, 0xFF, 0x00}}, 24}));

  // One byte too few and one too many.
  for (std::size_t n : {4, 6}) {
    DevAddrPrefix v = p;
    Status st = v.UnmarshalBinary(Bytes(n, 0xFF));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "crv/core: Invalid length for DevAddrPrefix");
    EXPECT_EQ(v, p);
    // The same bad input now zeroes the value, where UnmarshalBinary left it equal to p.
    EXPECT_FALSE(v.Unmarshal(Bytes(n, 0xFF)).ok());
    EXPECT_EQ(v, DevAddrPrefix{});
  }
}

TEST(DevAddrPrefix, AddressOperations) {
  DevAddr a{{0x01, 0x02, 0x03, 0x04}};
  DevAddrPrefix p{{{0x26, 0, 0, 0}}, 7};
  // Seven bits come from 0x26 and the lowest from 0x01, which gives 0x27.
  EXPECT_EQ(a.WithPrefix(p), (DevAddr{{0x27, 0x02, 0x03, 0x04}}));
  EXPECT_EQ(a.WithPrefix({{{0x26, 0, 0, 0}}, 0}), a);
  EXPECT_EQ(a.WithPrefix({{{0x26, 0, 0, 0}}, 32}), (DevAddr{{0x26, 0, 0, 0}}));
  // A negative length acts like a full one and replaces the whole address.
  EXPECT_EQ(a.WithPrefix({{{0x26, 0, 0, 0}}, -1}), (DevAddr{{0x26, 0, 0, 0}}));

  // Twelve bits are one whole byte and the upper half of the next.
  EXPECT_EQ((DevAddr{{0xFF, 0xFF, 0xFF, 0xFF}}).Mask(12), (DevAddr{{0xFF, 0xF0, 0, 0}}));
  EXPECT_EQ((DevAddr{{0xFF, 0xFF, 0xFF, 0xFF}}).Mask(0), DevAddr{});

  // With 20 bits, the upper half of the third byte still counts: 0x0B matches 0x00, but 0x1B does
  // not. The default prefix has length 0 and matches any address.
  auto ns = ParseDevAddrPrefix("26000000/20");
  ASSERT_TRUE(ns.ok());
  struct {
    DevAddrPrefix prefix;
    DevAddr addr;
    bool want;
  } cases[] = {
      {*ns, {{0x26, 0x00, 0x0B, 0x2C}}, true},
      {*ns, {{0x26, 0x00, 0x1B, 0x2C}}, false},
      {{}, {{0xAB, 0xCD, 0xEF, 0x01}}, true},
      {{{{0x26, 0, 0x0B, 0x2C}}, 32}, {{0x26, 0x00, 0x0B, 0x2C}}, true},
      {{{{0x26, 0, 0x0B, 0x2C}}, 32}, {{0x26, 0x00, 0x0B, 0x2D}}, false},
      // Stray low bits of a hand-built prefix do not count.
      {{{{0x26, 0, 0x0F, 0xFF}}, 20}, {{0x26, 0x00, 0x0B, 0x2C}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.addr.HasPrefix(c.prefix), c.want) << c.prefix.String() << " " << c.addr.String();
  }
}

}  // namespace
}  // namespace crv::core::types
