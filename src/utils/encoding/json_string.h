#pragma once

#include <string>
#include <string_view>

namespace crv::utils::encoding {

// Which characters a JSON string escapes besides '"', '\\' and the control characters.
enum class JSONEscape {
  // Nothing else; a byte that is not part of valid UTF-8 is written as U+FFFD.
  kMinimal,
  // Also '<', '>', '&', U+2028 and U+2029 as \u escapes, and a byte that is not part of valid
  // UTF-8 as \ufffd: the text stays inert inside HTML and JavaScript, as applications expect.
  kHTMLSafe,
};

// Appends s as a quoted JSON string, valid UTF-8 copied, so that the document stays valid whatever
// bytes a peer sent.
void AppendJSONString(std::string& out, std::string_view s,
                      JSONEscape escape = JSONEscape::kMinimal);
// The same into a buffer of JSONStringMaxLen(s.size()) bytes; returns the length written.
constexpr std::size_t JSONStringMaxLen(std::size_t n) { return 6 * n + 2; }
std::size_t WriteJSONString(char* out, std::string_view s,
                            JSONEscape escape = JSONEscape::kMinimal);

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when the bytes there are none.
std::size_t UTF8SequenceLen(std::string_view s, std::size_t i);

}  // namespace crv::utils::encoding
