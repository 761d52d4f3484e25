#pragma once

// A setting's value as a source holds it, and its reading as each getter's type. Texts convert by
// the forms of the environment: integers decimal, booleans "1", "t", "T", "TRUE", "true", "True"
// (and the same forms of false), lists separated by blanks, maps a JSON object of texts. What does
// not convert reads as the zero of the type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/reader.h"

namespace crv::config {

using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::string>, StringMap>;

std::string ToString(const Value& v);
std::int64_t ToInt(const Value& v);
bool ToBool(const Value& v);
std::vector<std::string> ToStringSlice(const Value& v);
StringMap ToStringMap(const Value& v);

// The boolean forms above; nothing for another text.
std::optional<bool> ParseBool(std::string_view text);

// Decimal text ("010" is ten, a leading "+" allowed); nothing for other text and for a number
// out of range.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// ASCII lower case: keys and map names.
std::string Lower(std::string_view s);

}  // namespace crv::config
