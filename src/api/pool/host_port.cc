/*
 * Cuts an address at its last colon into two owned strings, host and port, and turns each
 * malformed shape into an error that quotes the input.
 */
#include "api/pool/host_port.h"

namespace crv::api::pool {

namespace {

Error AddrError(std::string_view hostport, std::string_view why) {
  return utils::errors::Errorf("address {}: {}", hostport, why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return AddrError(hostport, "missing port in address");
  std::string_view host;
  size_t host_from = 0, port_from = 0;
  // A colon was found above, so the input is not empty and front() is valid.
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, giving "::1"; in "[::1]"
    // the last colon is at 2, inside the brackets, and the port is missing.
    if (end + 1 != colon) {
      if (end + 1 < hostport.size() && hostport[end + 1] == ':') {
        return AddrError(hostport, "too many colons in address");
      }
      return AddrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    host_from = 1;
    port_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return AddrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', host_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', port_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace crv::api::pool
