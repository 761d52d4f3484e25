/*
 * Compares JSON keys ignoring ASCII case, for record members without an exact match.
 */
#include "encoding/codec.h"

namespace crv::encoding::detail {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A-Z stay as they are, so non-ASCII letters must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace crv::encoding::detail
