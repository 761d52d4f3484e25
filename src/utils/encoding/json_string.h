#pragma once

#include <string>
#include <string_view>

namespace crv::utils::encoding {

// Appends s as a quoted JSON string: '"', '\\' and control characters escaped, valid UTF-8
// copied, and every byte that is not part of valid UTF-8 written as U+FFFD, so that the
// document stays valid whatever bytes a peer sent.
void AppendJSONString(std::string& out, std::string_view s);

enum class JSONEscape {
  kStandard,
  // Also '<', '>', '&', U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028 and \u2029, so that
  // the text is safe inside HTML and JavaScript (the Redis records' JSON fields are written so).
  kHTMLSafe,
};
void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode);

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when the bytes there are none.
std::size_t UTF8SequenceLen(std::string_view s, std::size_t i);

}  // namespace crv::utils::encoding
