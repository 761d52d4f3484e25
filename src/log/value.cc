#include "log/value.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/types/duration.h"
#include "core/types/rfc3339.h"

namespace crv::log {

void Str::Own() {
  if (owned_) return;
  owned_ = std::make_shared<const std::string>(view_);
  view_ = *owned_;
}

const Value::StringMap& Value::map() const {
  static const StringMap kEmpty;
  return map_ ? *map_ : kEmpty;
}

Value Value::Borrow() const {
  Value v(kind_);
  v.num_ = num_;
  v.text_ = text_.Borrow();
  v.map_ = map_;
  return v;
}

Field::Field(Str n, Value v) : name(std::move(n)), value(std::move(v)) {
  if (IsSecretName(name.view())) value = Value::Secret();
}

Field Field::Borrow() const {
  Field f;
  f.name = name.Borrow();
  f.value = value.Borrow();
  return f;
}

bool IsSecretName(std::string_view name) {
  auto skip = [](char c) { return c == '-' || c == '_' || c == '.' || c == ' '; };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Most names end in none of the words' last two letters; find out cheaply.
  char tail[2] = {0, 0};
  size_t got = 0;
  for (size_t i = name.size(); i > 0 && got < 2; --i) {
    if (!skip(name[i - 1])) tail[got++] = lower(name[i - 1]);
  }
  if (got < 2) return false;
  static constexpr std::string_view kEnds[] = {"ne", "dr", "dw", "te", "no", "ye"};
  bool maybe = false;
  for (std::string_view e : kEnds) maybe |= tail[0] == e[0] && tail[1] == e[1];
  if (!maybe) return false;

  char buf[32];
  size_t n = 0;
  size_t i = name.size();
  for (; i > 0 && n < sizeof(buf); --i) {
    if (!skip(name[i - 1])) buf[n++] = lower(name[i - 1]);
  }
  std::reverse(buf, buf + n);
  std::string_view s(buf, n);
  static constexpr std::string_view kSuffixes[] = {"token",  "password", "passwd", "secret",
                                                   "appkey", "appskey",  "nwkskey"};
  for (std::string_view suffix : kSuffixes) {
    if (s.ends_with(suffix)) return true;
  }
  for (; i > 0; --i) {
    if (!skip(name[i - 1])) return false;  // longer than any exact name
  }
  static constexpr std::string_view kExact[] = {"authorization", "accesskey", "apikey",
                                                "privatekey"};
  for (std::string_view exact : kExact) {
    if (s == exact) return true;
  }
  return false;
}

void AppendWithoutUserInfo(std::string& out, std::string_view text) {
  size_t from = 0;
  while (true) {
    size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    size_t auth = sep + 3;
    size_t end = auth;
    while (end < text.size() && !std::strchr("/?#\"' \t\r\n<>", text[end])) ++end;
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string_view::npos && at >= auth && at < end) {
      out.append(text.substr(from, auth - from));
      from = at + 1;
    } else {
      out.append(text.substr(from, auth - from));
      from = auth;
    }
  }
  out.append(text.substr(from));
}

void AppendHex(std::string& out, std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

void AppendText(std::string& out, const Value& v) {
  auto it = std::back_inserter(out);
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      break;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
      fmt::format_to(it, "{}", v.AsInt());
      break;
    case Value::Kind::kUint:
      fmt::format_to(it, "{}", v.AsUint());
      break;
    case Value::Kind::kFloat:
      fmt::format_to(it, "{}", v.AsFloat());
      break;
    case Value::Kind::kString:
      AppendWithoutUserInfo(out, v.text());
      break;
    case Value::Kind::kBytes:
    case Value::Kind::kByteArray:
      AppendHex(out, v.bytes());
      break;
    case Value::Kind::kDuration:
      out += core::types::FormatDuration(v.AsDuration());
      break;
    case Value::Kind::kTime:
      core::types::AppendRFC3339Nano(out, v.AsTime());
      break;
    case Value::Kind::kStringMap: {
      out += "map[";
      bool first = true;
      for (auto& [k, val] : v.map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendWithoutUserInfo(out, val);
      }
      out += ']';
      break;
    }
    case Value::Kind::kRedacted:
      out += kRedacted;
      break;
  }
}

}  // namespace crv::log
