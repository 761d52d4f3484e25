#pragma once

// Pieces of the readable text form of messages.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/runtime/ptr.h"

namespace crv::api::runtime {

// The shortest decimal that reads back as the same value; exponent form ("1e+06") when the
// decimal exponent is below -4 or at least 6. NaN, +Inf and -Inf as such.
void AppendFloat(std::string& out, float v);
void AppendDouble(std::string& out, double v);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
inline void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }
// Byte values in decimal separated by blanks, in brackets: [1 2 3].
void AppendBytes(std::string& out, std::span<const std::uint8_t> b);

// A list of numbers, texts or byte strings, elements separated by blanks, in brackets.
template <typename T, typename F>
void AppendList(std::string& out, const std::vector<T>& v, F&& each) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ' ';
    each(out, v[i]);
  }
  out += ']';
}

// --- fields of a message's text form: the label ("Name:"), the value and ',' ---
// Out of line where the type allows, so that a message's text form is one call per field.

void TextField(std::string& out, std::string_view label, std::int32_t v);
void TextField(std::string& out, std::string_view label, std::int64_t v);
void TextField(std::string& out, std::string_view label, std::uint32_t v);
void TextField(std::string& out, std::string_view label, std::uint64_t v);
void TextField(std::string& out, std::string_view label, float v);
void TextField(std::string& out, std::string_view label, double v);
void TextField(std::string& out, std::string_view label, bool v);
void TextField(std::string& out, std::string_view label, const std::string& v);  // as it is
void TextField(std::string& out, std::string_view label, const std::vector<std::uint8_t>& v);
// The label, a text and ','.
void TextFieldText(std::string& out, std::string_view label, std::string_view text);
void TextLabel(std::string& out, std::string_view label);
void TextEnd(std::string& out);

// One value as the fields above show it.
void AppendValue(std::string& out, std::int32_t v);
void AppendValue(std::string& out, std::int64_t v);
void AppendValue(std::string& out, std::uint32_t v);
void AppendValue(std::string& out, std::uint64_t v);
void AppendValue(std::string& out, float v);
void AppendValue(std::string& out, double v);
void AppendValue(std::string& out, bool v);
void AppendValue(std::string& out, const std::string& v);
void AppendValue(std::string& out, const std::vector<std::uint8_t>& v);

// An enumeration by its name or number (the String beside its type).
template <typename E>
requires std::is_enum_v<E>
void AppendValue(std::string& out, E v) { out += String(v); }
template <typename E>
requires std::is_enum_v<E>
void TextField(std::string& out, std::string_view label, E v) {
  TextFieldText(out, label, String(v));
}

// An identifier by its text.
template <typename C>
concept HasText = requires(const C& c) {
  { c.String() } -> std::convertible_to<std::string>;
};
template <HasText C>
void AppendValue(std::string& out, const C& v) {
  out += v.String();
}
template <HasText C>
void TextField(std::string& out, std::string_view label, const C& v) {
  TextFieldText(out, label, v.String());
}
// An identifier that may be absent.
template <HasText C>
void TextField(std::string& out, std::string_view label, const std::optional<C>& v) {
  TextFieldText(out, label, v ? v->String() : std::string("<nil>"));
}

// A list of numbers, texts, byte strings or identifiers.
template <typename T>
void TextList(std::string& out, std::string_view label, const std::vector<T>& list) {
  TextLabel(out, label);
  AppendList(out, list, [](std::string& o, const T& e) { AppendValue(o, e); });
  TextEnd(out);
}

// A message by value (its text alone), or optional ('&' and its text, or nil).
template <typename M>
void TextMessage(std::string& out, std::string_view label, const M& m, std::string_view name) {
  TextLabel(out, label);
  m.AppendText(out, name);
  TextEnd(out);
}
template <typename M>
void TextMessage(std::string& out, std::string_view label, const Ptr<M>& m, std::string_view name) {
  if (!m) return TextFieldText(out, label, "nil");
  TextLabel(out, label);
  out += '&';
  m->AppendText(out, name);
  TextEnd(out);
}
// A oneof: the case's text, or <nil> when none is set.
template <typename... Cases>
void TextChoice(std::string& out, std::string_view label,
                const std::variant<std::monostate, Cases...>& choice) {
  TextLabel(out, label);
  std::visit(
      [&](const auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {
          out += "<nil>";
        } else {
          out += c.String();
        }
      },
      choice);
  TextEnd(out);
}

// A list of messages, opened by "[]Name{" (held by value) or "[]*Name{" (each shown with '&').
template <typename M>
void TextMessages(std::string& out, std::string_view label, const std::vector<M>& list,
                  std::string_view open, std::string_view name) {
  TextLabel(out, label);
  out += open;
  bool pointers = open.size() > 2 && open[2] == '*';
  for (const M& e : list) {
    if (pointers) out += '&';
    e.AppendText(out, name);
    TextEnd(out);
  }
  out += "},";
}

}  // namespace crv::api::runtime
