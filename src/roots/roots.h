#pragma once

// The root certificates that TLS connections trust by default: the host's bundle, or the copy of
// it built into the program for hosts that have none (a bare container). The connection pool
// reads them once at start-up.

#include <string>
#include <string_view>

namespace crv::roots {

// Where Debian keeps its bundle.
std::string_view SystemBundlePath();

// The bundle as it was on the build host, PEM text of every certificate.
std::string_view EmbeddedPEM();

// The text of the bundle at path when it can be read and holds a PEM certificate; the embedded
// copy otherwise.
std::string PEM(std::string_view path = SystemBundlePath());

}  // namespace crv::roots
