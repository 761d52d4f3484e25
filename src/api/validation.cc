/*
 * Checks identifiers in one pass over their characters and turns a failed check into an
 * invalid-argument error that names the field. NotEmptyAndValidID tests for emptiness before form,
 * so a missing identifier gets its own reason. Invalid puts the field name in front of an inner
 * error and keeps that error as the cause.
 */
#include "api/validation.h"

#include <string>

namespace crv::api {

namespace {

bool IsIDChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

constexpr std::string_view kWrongFormat =
    "has wrong format. IDs can contain lowercase letters, numbers, dashes and underscores and "
    "should have a maximum length of 36";

}  // namespace

bool ValidID(std::string_view id) {
  // A letter or digit, then 1 to 35 groups of an optional separator and a letter or digit.
  if (id.empty() || !IsIDChar(id.front()) || !IsIDChar(id.back())) return false;
  int chars = 0;
  bool after_separator = false;
  for (char c : id) {
    if (IsIDChar(c)) {
      ++chars;
      after_separator = false;
    } else if (c == '_' || c == '-') {
      if (after_separator) return false;
      after_separator = true;
    } else {
      return false;
    }
  }
  // Separators are not counted: 36 letters joined by 35 dashes pass at 71 characters, while a lone
  // "a" counts 1 and fails.
  return chars >= 2 && chars <= 36;
}

crv::Status NotEmptyAndValidID(std::string_view id, std::string_view field) {
  if (id.empty()) return internal::Empty(field);
  if (!ValidID(id)) {
    return utils::errors::NewErrInvalidArgument(std::string(field), std::string(kWrongFormat));
  }
  return {};
}

namespace internal {

crv::Status Empty(std::string_view field) {
  return utils::errors::NewErrInvalidArgument(std::string(field), std::string(kCanNotBeEmpty));
}

crv::Status Invalid(const crv::Status& inner, std::string_view field) {
  return utils::errors::Wrap(inner.error(), "Invalid " + std::string(field));
}

}  // namespace internal

}  // namespace crv::api
