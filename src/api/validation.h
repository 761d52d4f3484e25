#pragma once

// The checks from which the messages' Validate operations are built. A message type with rules
// says so itself: its generated struct has `static constexpr bool kHasRules = true` and its header
// declares `crv::Status Validate(const T&)` (the generator's `validated` option), which the package
// defines by hand. Whether a message is validated is thus the same in every file that sees the
// type, whatever else that file includes.

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "api/runtime/ptr.h"
#include "utils/errors/errors.h"
#include "utils/errors/result.h"

namespace crv::api {

template <typename T>
concept Validator = requires {
  requires T::kHasRules;
};

// The reason of every check that finds a required value missing.
inline constexpr std::string_view kCanNotBeEmpty = "can not be empty";

// Whether the whole text is an application or device identifier: 2 to 36 lower-case letters and
// digits, with single "_" or "-" allowed between two of them.
bool ValidID(std::string_view id);

// An empty identifier, then one of the wrong form, as invalid-argument errors of the field.
crv::Status NotEmptyAndValidID(std::string_view id, std::string_view field);

namespace internal {
crv::Status Empty(std::string_view field);
crv::Status Invalid(const crv::Status& inner, std::string_view field);

template <typename T>
crv::Status ValidateIfValidator(const T& m, std::string_view field) {
  if constexpr (Validator<T>) {
    crv::Status s = Validate(m);
    if (!s.ok()) return Invalid(s, field);
  } else {
    // Rules that only some files can see would be applied or skipped by the link order.
    static_assert(
        !requires { Validate(m); }, "a type with Validate must declare kHasRules");
  }
  return {};
}
}  // namespace internal

// A message held by value is always present; its own rules are not applied here.
template <typename T>
requires std::is_class_v<T> crv::Status NotNilAndValid(const T&, std::string_view) { return {}; }

// An optional message must be present and, when it has rules, valid; a failure keeps its cause
// (and kind) behind "Invalid <field>: ".
template <typename T>
crv::Status NotNilAndValid(const runtime::Ptr<T>& m, std::string_view field) {
  if (!m) return internal::Empty(field);
  return internal::ValidateIfValidator(*m, field);
}

template <typename T>
crv::Status NotNilAndValid(T* m, std::string_view field) {
  if (m == nullptr) return internal::Empty(field);
  return internal::ValidateIfValidator(*m, field);
}

// A oneof must hold a case; the case record that is set is validated like a present message.
template <typename... Cases>
crv::Status NotNilAndValid(const std::variant<std::monostate, Cases...>& choice,
                           std::string_view field) {
  if (std::holds_alternative<std::monostate>(choice)) return internal::Empty(field);
  return std::visit(
      [&](const auto& c) -> crv::Status {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, std::monostate>) {
          return internal::Empty(field);
        } else {
          return internal::ValidateIfValidator(c, field);
        }
      },
      choice);
}

}  // namespace crv::api
