#include "log/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/types/duration.h"
#include "core/types/rfc3339.h"
#include "utils/encoding/hex.h"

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

Value::Value(StringMap m) : kind_(Kind::kStringMap) {
  for (auto& [k, v] : m) {
    if (IsSecretName(k)) v = kRedacted;
  }
  map_ = std::make_shared<const StringMap>(std::move(m));
}

Value Value::Borrow() const {
  Value v(kind_);
  v.num_ = num_;
  v.text_ = text_.Borrow();
  v.map_ = map_;
  return v;
}

Field::Field(Str n, Value v) : name_(std::move(n)), value_(std::move(v)) {
  if (IsSecretName(name_.view())) value_ = Value::Secret();
}

Field Field::Borrow() const {
  Field f;
  f.name_ = name_.Borrow();
  f.value_ = value_.Borrow();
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
  // Last letter first: token, password, passwd and pwd, secret, jwt, credentials, credential,
  // *key, authorization.
  static constexpr std::string_view kEnds[] = {"ne", "dr", "dw", "te", "tw",
                                               "sl", "la", "ye", "no"};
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
  static constexpr std::string_view kSuffixes[] = {
      "token",      "password",    "passwd",        "pwd",      "secret",  "jwt",
      "credential", "credentials", "authorization", "appkey",   "appskey", "nwkskey",
      "accesskey",  "apikey",      "privatekey",    "secretkey"};
  for (std::string_view suffix : kSuffixes) {
    if (s.ends_with(suffix)) return true;
  }
  for (; i > 0; --i) {
    if (!skip(name[i - 1])) return false;  // longer than any exact name
  }
  return s == "key";
}

namespace {

// Blanks, quotes and angle brackets end a URL in running text.
bool EndsToken(char c) { return std::strchr("\"' \t\r\n<>", c) != nullptr && c != '\0'; }

}  // namespace

void AppendWithoutUserInfo(std::string& out, std::string_view text) {
  size_t at = text.find('@');  // no user information without one
  if (at == std::string_view::npos) {
    out.append(text);
    return;
  }
  size_t copied = 0;  // text before this is in out or dropped
  auto drop = [&](size_t from, size_t to) {
    out.append(text.substr(copied, from - copied));
    copied = to;
  };
  while (at != std::string_view::npos) {
    size_t begin = at;
    while (begin > copied && !EndsToken(text[begin - 1])) --begin;
    size_t end = at;
    while (end < text.size() && !EndsToken(text[end])) ++end;
    std::string_view token = text.substr(begin, end - begin);
    if (size_t sep = token.find("://"); sep != std::string_view::npos) {
      // Every URL in the token: the user information ends at the last "@" of the authority.
      for (; sep != std::string_view::npos; sep = token.find("://", sep + 3)) {
        size_t auth = sep + 3;
        size_t auth_end = std::min(token.find_first_of("/?#", auth), token.size());
        size_t last = token.substr(0, auth_end).rfind('@');
        if (last != std::string_view::npos && last >= auth) drop(begin + auth, begin + last + 1);
      }
    } else {
      // No scheme: "user:pw@host:port". A name without a password ("user@host") is no secret
      // and is more likely a mail address.
      size_t auth_end = std::min(token.find_first_of("/?#"), token.size());
      size_t last = token.substr(0, auth_end).rfind('@');
      if (last != std::string_view::npos &&
          token.substr(0, last).find(':') != std::string_view::npos) {
        drop(begin, begin + last + 1);
      }
    }
    at = text.find('@', end);
  }
  out.append(text.substr(copied));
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
      // Upper case, the way identifiers and keys print.
      utils::encoding::AppendHex(out, v.bytes(), utils::encoding::HexCase::kUpper);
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
