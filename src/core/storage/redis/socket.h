#pragma once

// A connection's socket where the client library is not used on it: the leased and the shared
// connections write their commands here, and look here for a close while they were idle.

#include <string_view>

#include "utils/errors/result.h"

namespace crv::core::storage::redis {

// Writes all of wire. The client library's own write() would raise SIGPIPE on a connection the
// server closed; this never does. A socket time-out is "redis: i/o timeout", any other failure
// unavailable.
Error SendAll(int fd, std::string_view wire);

// A connection the server closed while it was idle (a time-out or CLIENT KILL) reads as end of
// file; one with bytes waiting is out of step. Either is false.
bool LooksAlive(int fd);

}  // namespace crv::core::storage::redis
