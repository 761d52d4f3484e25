/*
 * Builds the JSON text of a log entry by appending to the caller's string, piece by piece and
 * without a document tree. An entry writes its fields in the order given and hands each value to a
 * switch over its kind. The message and text values pass through a helper that removes user
 * information before quoting and escaping.
 */
#include "log/json.h"

#include <fmt/format.h>

#include <cmath>

#include "core/types/rfc3339.h"
#include "utils/encoding/base64.h"

namespace crv::log {

namespace {

using utils::encoding::AppendBase64;

void AppendScrubbedJSONString(std::string& out, std::string_view s) {
  // Text without an '@' is escaped directly, which saves the temporary copy.
  if (s.find('@') == std::string_view::npos) return AppendJSONString(out, s);
  std::string clean;
  AppendWithoutUserInfo(clean, s);
  AppendJSONString(out, clean);
}

}  // namespace

void AppendValueJSON(std::string& out, const Value& v) {
  auto it = std::back_inserter(out);
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
    // A duration shares the integer path and so comes out as a bare count: 1.2ms is 1200000.
    case Value::Kind::kDuration: {
      fmt::format_int n(v.AsInt());
      out.append(n.data(), n.size());
      break;
    }
    case Value::Kind::kUint: {
      fmt::format_int n(v.AsUint());
      out.append(n.data(), n.size());
      break;
    }
    case Value::Kind::kFloat:
      // JSON has no literal for NaN or the infinities, and writing them bare would make the whole
      // document invalid, so they become quoted text.
      if (std::isfinite(v.AsFloat())) {
        fmt::format_to(it, "{}", v.AsFloat());
      } else {
        out += std::isnan(v.AsFloat()) ? "\"NaN\"" : v.AsFloat() > 0 ? "\"+Inf\"" : "\"-Inf\"";
      }
      break;
    case Value::Kind::kString:
      AppendScrubbedJSONString(out, v.text());
      break;
    case Value::Kind::kBytes:
      out += '"';
      AppendBase64(out, v.bytes());
      out += '"';
      break;
    // Unlike a byte sequence, which becomes one base64 string, a fixed array lists its bytes as
    // numbers: {1, 2} gives [1,2].
    case Value::Kind::kByteArray: {
      out += '[';
      bool first = true;
      for (uint8_t b : v.bytes()) {
        if (!first) out += ',';
        first = false;
        fmt::format_to(it, "{}", b);
      }
      out += ']';
      break;
    }
    case Value::Kind::kTime:
      out += '"';
      core::types::AppendRFC3339Nano(out, v.AsTime());
      out += '"';
      break;
    case Value::Kind::kStringMap: {
      out += '{';
      bool first = true;
      for (auto& [k, val] : v.map()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        AppendScrubbedJSONString(out, val);
      }
      out += '}';
      break;
    }
    // Writes the fixed placeholder and reads nothing from the value.
    case Value::Kind::kRedacted:
      AppendJSONString(out, kRedacted);
      break;
  }
}

void AppendEntryJSON(std::string& out, const Entry& e) {
  out += "{\"fields\":{";
  bool first = true;
  for (const Field& f : e.fields) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, f.name().view());
    out += ':';
    AppendValueJSON(out, f.value());
  }
  out += "},\"level\":\"";
  // The level name and the timestamp go in without escaping, because neither holds a character
  // that JSON would need escaped.
  out += LevelName(e.level);
  out += "\",\"timestamp\":\"";
  core::types::AppendRFC3339Nano(out, e.time);
  out += "\",\"message\":";
  AppendScrubbedJSONString(out, e.message);
  out += '}';
}

}  // namespace crv::log
