#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/encoding/base64.h"
#include "utils/encoding/json_string.h"

namespace crv::utils::encoding {
namespace {

TEST(Base64, StandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) {
    std::vector<std::uint8_t> b(in.begin(), in.end());
    EXPECT_EQ(Base64Encode(b), want);
    std::string out = "x";
    AppendBase64(out, b);
    EXPECT_EQ(out, "x" + want);
  }
}

TEST(JSONString, EscapesAndRepairs) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\xc2\xb5s", "\"\xc2\xb5s\""},                // valid two-byte sequence kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // valid four-byte sequence kept
      {"a\xffz", "\"a\xef\xbf\xbdz\""},              // stray byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // cut short at the end
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JSONString, HTMLSafeModeEscapesWhatHTMLAndScriptsReadAsSyntax) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours stay
      {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"q\"\x01", R"("q\"\u0001")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(out, in, JSONEscape::kHTMLSafe);
    EXPECT_EQ(out, want);
  }
  std::string plain;
  AppendJSONString(plain, "<&>\xe2\x80\xa8");
  EXPECT_EQ(plain, "\"<&>\xe2\x80\xa8\"");
}

}  // namespace
}  // namespace crv::utils::encoding
