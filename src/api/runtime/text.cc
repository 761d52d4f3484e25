/*
 * Builds the readable text of messages by appending to a string the caller owns. Each TextField
 * overload writes a label, the value and a comma, with AppendValue choosing the form by type.
 * Numbers go through std::to_chars, so the result does not depend on the locale.
 */
#include "api/runtime/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace crv::api::runtime {

namespace {

// Formats in exponent form first, since its exponent decides the final form: 250 gives 2.5e+02 and
// is rewritten as 250, while 1500000 gives 1.5e+06 and stays.
template <typename F>
void AppendShortest(std::string& out, F v) {
  // NaN and infinities have no exponent to look for, so they must leave before the parsing below.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  auto e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Both ends matter: 0.0001 has exponent -4 and 999999 has 5, so both are written plainly, but
  // 1000000 becomes 1e+06. The second conversion overwrites buf, which s still views, so s is not
  // usable after it.
  if (v == 0 || (exp >= -4 && exp < 6)) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, fixed.ptr - buf);
    return;
  }
  out += s;
}

}  // namespace

// Kept apart from the double form: 0.1f prints as 0.1, but widened to double it would show its
// extra digits.
void AppendFloat(std::string& out, float v) { AppendShortest(out, v); }
void AppendDouble(std::string& out, double v) { AppendShortest(out, v); }

void AppendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

// Each byte is widened to a number, so 0 and 255 give [0 255] rather than raw characters; an empty
// span gives [].
void AppendBytes(std::string& out, std::span<const std::uint8_t> b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out += ' ';
    AppendUint(out, b[i]);
  }
  out += ']';
}

void AppendValue(std::string& out, std::int32_t v) { AppendInt(out, v); }
void AppendValue(std::string& out, std::int64_t v) { AppendInt(out, v); }
void AppendValue(std::string& out, std::uint32_t v) { AppendUint(out, v); }
void AppendValue(std::string& out, std::uint64_t v) { AppendUint(out, v); }
void AppendValue(std::string& out, float v) { AppendFloat(out, v); }
void AppendValue(std::string& out, double v) { AppendDouble(out, v); }
void AppendValue(std::string& out, bool v) { AppendBool(out, v); }
void AppendValue(std::string& out, const std::string& v) { out += v; }
void AppendValue(std::string& out, const std::vector<std::uint8_t>& v) { AppendBytes(out, v); }

void TextLabel(std::string& out, std::string_view label) { out += label; }
void TextEnd(std::string& out) { out += ','; }

void TextFieldText(std::string& out, std::string_view label, std::string_view text) {
  out += label;
  out += text;
  out += ',';
}

namespace {

// A label "Port:" and the value 5 give "Port:5,"; the comma also follows the last field.
template <typename T>
void Field(std::string& out, std::string_view label, const T& v) {
  out += label;
  AppendValue(out, v);
  out += ',';
}

}  // namespace

void TextField(std::string& out, std::string_view label, std::int32_t v) { Field(out, label, v); }
void TextField(std::string& out, std::string_view label, std::int64_t v) { Field(out, label, v); }
void TextField(std::string& out, std::string_view label, std::uint32_t v) { Field(out, label, v); }
void TextField(std::string& out, std::string_view label, std::uint64_t v) { Field(out, label, v); }
void TextField(std::string& out, std::string_view label, float v) { Field(out, label, v); }
void TextField(std::string& out, std::string_view label, double v) { Field(out, label, v); }
void TextField(std::string& out, std::string_view label, bool v) { Field(out, label, v); }
void TextField(std::string& out, std::string_view label, const std::string& v) {
  TextFieldText(out, label, v);
}
void TextField(std::string& out, std::string_view label, const std::vector<std::uint8_t>& v) {
  Field(out, label, v);
}

}  // namespace crv::api::runtime
