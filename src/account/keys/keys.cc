/*
 * Splits an access key at its single dot, and prefixes a key from which no issuer can be read with
 * the ID of the sole configured account server.
 */
#include "account/keys/keys.h"

#include <algorithm>

namespace crv::account::keys {

std::string KeyIssuer(std::string_view key) {
  if (std::count(key.begin(), key.end(), '.') != 1) return {};
  return std::string(key.substr(0, key.find('.')));
}

IssuedKey ResolveKey(std::string_view key, const std::map<std::string, std::string>& servers) {
  IssuedKey out{KeyIssuer(key), std::string(key)};
  if (out.issuer.empty() && servers.size() == 1) {
    out.issuer = servers.begin()->first;
    out.key = out.issuer + "." + std::string(key);
  }
  return out;
}

}  // namespace crv::account::keys
