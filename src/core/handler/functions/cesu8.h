#pragma once

// Duktape keeps strings as CESU-8: a character beyond U+FFFF is a pair of surrogates, each encoded
// on its own as three bytes. The rest of the system speaks UTF-8, so every text crosses over here.

#include <string>
#include <string_view>

namespace crv::core::handler::functions {

// Whether s must change to be CESU-8: it has a character beyond U+FFFF or bytes that are not valid
// UTF-8. Most texts need no change and are handed over as they are.
bool NeedsCESU8(std::string_view s);
// Room WriteCESU8 may need.
constexpr std::size_t CESU8MaxLen(std::size_t n) { return 3 * n; }
// UTF-8 as CESU-8 into a buffer of CESU8MaxLen(s.size()) bytes; a byte that is not part of valid
// UTF-8 becomes U+FFFD. Returns the length written.
std::size_t WriteCESU8(std::string_view s, char* out);

// CESU-8 (or any bytes) as valid UTF-8: a surrogate pair becomes one four-byte character, a lone
// surrogate and any byte that is not part of a valid sequence U+FFFD.
void AppendUTF8FromCESU8(std::string& out, std::string_view s);

}  // namespace crv::core::handler::functions
