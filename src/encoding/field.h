#pragma once

// The declaration of a storable record: a static table of its fields, each with its name, its tag
// and its accessor (the member). The stores read and write records through it; nothing else about
// the record is needed.
//
//   struct ADRSettings {
//     std::string band;
//     int margin = 0;
//     static constexpr auto Fields() {
//       return std::tuple{encoding::F("Band", "band", &ADRSettings::band),
//                         encoding::F("Margin", "margin", &ADRSettings::margin)};
//     }
//   };
//
// The tag is the hash-field name, then options after commas: "omitempty" leaves a zero value out,
// "include" stores a nested record's fields under "<name>.<field>", "squash" under their own names.
// A field takes part when its hash-field name is neither empty nor "-", or when it is squashed. The
// JSON key (for a record written as one JSON value) is the optional fourth argument, the field's
// name when absent; its option "omitempty" leaves out false, 0, "", empty lists and maps and absent
// values, and the key "-" leaves the field out of the JSON.

#include <string_view>
#include <tuple>

namespace crv::encoding {

template <class R, class T>
struct Field {
  std::string_view name;  // as selections name it ("ADR.Margin" for a nested one)
  std::string_view tag;
  T R::*member;
  std::string_view json;  // empty: the name
};

template <class R, class T>
constexpr Field<R, T> F(std::string_view name, std::string_view tag, T R::*member,
                        std::string_view json = {}) {
  return {name, tag, member, json};
}

// A tag split into its name and the options this encoding knows.
struct Tag {
  std::string_view name;
  bool omitempty = false;
  bool include = false;
  bool squash = false;

  bool TakesPart() const { return (!name.empty() && name != "-") || squash; }
};

constexpr Tag ParseTag(std::string_view tag) {
  Tag t;
  auto comma = tag.find(',');
  t.name = tag.substr(0, comma);
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    const std::string_view opt = tag.substr(0, comma);
    if (opt == "omitempty") t.omitempty = true;
    if (opt == "include") t.include = true;
    if (opt == "squash") t.squash = true;
  }
  return t;
}

// Records declare their table with a static Fields().
template <class T>
concept Record = requires {
  T::Fields();
};

}  // namespace crv::encoding
