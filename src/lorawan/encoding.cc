/*
 * Builds JSON by appending to the caller's string; nothing is escaped, so keys and texts must hold
 * no quotes or backslashes.
 */
#include "lorawan/encoding.h"

namespace crv::lorawan::internal {

void AppendJSONBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void AppendJSONText(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

void AppendJSONKey(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  AppendJSONText(out, key);
  out += ':';
}

}  // namespace crv::lorawan::internal
