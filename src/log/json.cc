#include "log/json.h"

#include <fmt/format.h>

#include <cmath>

#include "core/types/rfc3339.h"

namespace crv::log {

namespace {

size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

void AppendBase64(std::string& out, std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

void AppendScrubbedJSONString(std::string& out, std::string_view s) {
  if (s.find("://") == std::string_view::npos) return AppendJSONString(out, s);
  std::string clean;
  AppendWithoutUserInfo(clean, s);
  AppendJSONString(out, clean);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes that need no escape
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = Utf8Len(s, i); n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    run = ++i;
  }
  out.append(s.substr(run));
  out += '"';
}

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
    AppendJSONString(out, f.name.view());
    out += ':';
    AppendValueJSON(out, f.value);
  }
  out += "},\"level\":\"";
  out += LevelName(e.level);
  out += "\",\"timestamp\":\"";
  core::types::AppendRFC3339Nano(out, e.time);
  out += "\",\"message\":";
  AppendScrubbedJSONString(out, e.message);
  out += '}';
}

}  // namespace crv::log
