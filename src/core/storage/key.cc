/*
 * Puts a backslash before each glob metacharacter and copies the rest unchanged, so "a*b" becomes
 * "a\*b".
 */
#include "core/storage/key.h"

namespace crv::core::storage {

std::string EscapeGlob(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace crv::core::storage
