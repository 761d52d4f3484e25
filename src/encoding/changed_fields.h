#pragma once

// The fields of a record that differ from an earlier copy of it, by the names of its table of
// fields: the base of the owners' ChangedFields. A nested record that differs gives its own name
// and then "Outer.Inner" for each of its fields that differs ("Options.DisableFCntCheck").
//
//   std::vector<std::string> Device::ChangedFields() const {
//     if (!old_) return encoding::FieldNamesOf<Device>();
//     return encoding::ChangedFields(*this, *old_, {"UpdatedAt"});
//   }

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "encoding/field.h"

namespace crv::encoding {

namespace detail {

template <class R>
void AddChanged(const R& now, const R& was, std::string_view prefix,
                std::vector<std::string>& out) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using T = std::remove_cvref_t<decltype(now.*f.member)>;
              if (now.*f.member == was.*f.member) return;
              std::string name(prefix);
              name.append(f.name);
              if constexpr (Record<T>) {
                out.push_back(name);
                AddChanged(now.*f.member, was.*f.member, name + ".", out);
              } else {
                out.push_back(std::move(name));
              }
            }(),
            ...);
      },
      R::Fields());
}

}  // namespace detail

// Whether every field of the table is equal (what else the record holds takes no part).
template <Record R>
bool EqualFields(const R& a, const R& b) {
  return std::apply([&](const auto&... f) { return ((a.*f.member == b.*f.member) && ...); },
                    R::Fields());
}

// Every name of the record's table, in table order.
template <Record R>
std::vector<std::string> FieldNamesOf() {
  std::vector<std::string> out;
  std::apply([&](const auto&... f) { (out.emplace_back(f.name), ...); }, R::Fields());
  return out;
}

// The names of the fields that differ, in table order; nothing when only the field named stamp
// differs (a save that would change nothing but its own time).
template <Record R>
std::vector<std::string> ChangedFields(const R& now, const R& was, std::string_view stamp) {
  std::vector<std::string> out;
  detail::AddChanged(now, was, "", out);
  if (out.size() == 1 && out[0] == stamp) out.clear();
  return out;
}

}  // namespace crv::encoding
