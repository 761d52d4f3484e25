/*
 * Copies text while replacing what could steer a terminal, with UTF8SequenceLen telling valid
 * sequences from stray bytes.
 */
#include "utils/encoding/terminal_text.h"

#include "utils/encoding/hex.h"
#include "utils/encoding/json_string.h"

namespace crv::utils::encoding {

void AppendTerminalText(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    std::size_t n = c >= 0x80 ? UTF8SequenceLen(s, i) : 0;
    // U+0080 to U+009F are C2 80 to C2 9F.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (n > 0 && !c1) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      const auto b = c1 ? static_cast<unsigned char>(s[i + 1]) : c;
      out += c1 ? "\\u00" : "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 15];
    }
    // A C1 character takes both bytes; a stray byte takes one, so the byte after it is examined
    // afresh.
    i += c1 ? 2 : 1;
    run = i;
  }
  out.append(s.substr(run));
}

}  // namespace crv::utils::encoding
