#pragma once

#include <cstdint>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::utils::parse {

// The port of a network address: the text after its last ":" read as a decimal integer with an
// optional sign. Fails without a ":", when that text is no integer ("parsing \"x\": invalid
// syntax" or "... value out of range"), and for a negative number. No upper bound is checked.
Result<std::int64_t> Port(std::string_view address);

}  // namespace crv::utils::parse
