/*
 * Copies the whole bundle from one fixed path on each call, so callers wanting it once must keep
 * it.
 */
#include "api/pool/system_roots.h"

#include <fstream>
#include <sstream>

namespace crv::api::pool {

std::string SystemRootsPEM() {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return in.bad() ? std::string() : out.str();
}

}  // namespace crv::api::pool
