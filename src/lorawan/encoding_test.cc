/*
 * Checks padded base64 in both directions and pins the decoder's error texts, including the byte
 * offset they report.
 */
#include "lorawan/encoding.h"

#include <gtest/gtest.h>

namespace crv::lorawan::internal {
namespace {

TEST(Base64, EncodesAndDecodesEveryTailLength) {
  const std::vector<std::uint8_t> all = {0xfb, 0xff, 0x00, 0x10, 0x83, 0xbf, 0x7e};
  const std::vector<std::string> texts = {"",         "+w==",     "+/8=",     "+/8A",
                                          "+/8AEA==", "+/8AEIM=", "+/8AEIO/", "+/8AEIO/fg=="};
  // Lengths 0 to 7 cover each remainder modulo 3: one byte over gives two padding signs, two bytes
  // over give one.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::vector<std::uint8_t> data(all.begin(), all.begin() + n);
    EXPECT_EQ(Base64Encode(data), texts[n]);
    auto back = Base64Decode(texts[n]);
    ASSERT_TRUE(back.ok()) << texts[n];
    EXPECT_EQ(*back, data);
  }
  // Line breaks are skipped inside and after the text: "+/8A" yields three bytes and "EA==" one.
  auto wrapped = Base64Decode("+/8A\r\nEA==\n");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->size(), 4u);
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets count from 0. Text that ends too early reports its own length, as "+/8" does with 3.
  for (const Case& c : {
           Case{"+/8", "illegal base64 data at input byte 3"},
           Case{"+/8A!", "illegal base64 data at input byte 4"},
           Case{"=AAA", "illegal base64 data at input byte 0"},
           Case{"+w=A", "illegal base64 data at input byte 3"},
           Case{"+w==AAAA", "illegal base64 data at input byte 4"},
           Case{"+w=", "illegal base64 data at input byte 3"},
       }) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace crv::lorawan::internal
