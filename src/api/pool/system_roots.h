#pragma once

#include <string>

namespace crv::api::pool {

// The operating system's trusted root certificates as PEM text; empty when they cannot be read.
// The one place the pool learns them from.
std::string SystemRootsPEM();

}  // namespace crv::api::pool
