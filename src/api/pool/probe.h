#pragma once

#include <chrono>
#include <string>

#include "utils/errors/result.h"

namespace crv::api::pool {

// Whether the server at target answers a TLS client hello with something that is not a TLS record
// (a plaintext server): true when its first five bytes are not the header of a handshake or
// alert record; false when they are. Fails when no answer comes within timeout (the target does
// not resolve, refuses, closes without a word or keeps silent). The framework's channels never
// say why TLS failed, so this is how a caller learns it. Blocks for up to timeout (and for the
// name lookup).
Result<bool> AnswersInPlaintext(const std::string& target, std::chrono::milliseconds timeout);

}  // namespace crv::api::pool
