#pragma once

#include <string_view>

#include "log/log.h"
#include "utils/errors/errors.h"

namespace crv::api::broker::brokerclient {

// The text of the framework's error for a call on a connection that is being closed.
inline constexpr std::string_view kClientConnClosing = "grpc: the client connection is closing";

// Logs how the stream called name ended: the expected ends (none, the peer's end, a cancel, a
// deadline, the connection closing) at debug level, anything else as a warning.
void LogStreamErr(log::Interface& log, std::string_view name, const Error& err);

}  // namespace crv::api::broker::brokerclient
