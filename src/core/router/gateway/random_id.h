#pragma once

// Identifiers of slots and subscriptions: n characters in the shared random source's text form,
// drawn from a seeded source of the calling thread, so that no two threads meet on one lock.

#include <cstddef>
#include <string>

namespace crv::core::router::gateway {

std::string RandomID(std::size_t n);

}  // namespace crv::core::router::gateway
