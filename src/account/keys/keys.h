#pragma once

// Access keys of applications, written as the issuing account server's ID, a dot and the secret.

#include <map>
#include <string>
#include <string_view>

namespace crv::account::keys {

// The issuer part of an access key: the text before the dot when the key has exactly one dot;
// empty text otherwise.
std::string KeyIssuer(std::string_view key);

struct IssuedKey {
  std::string issuer;  // empty when no account server is to get the key
  std::string key;     // the key as the account server knows it: "issuer.secret"
};

// The account server that an access key goes to. A key without an issuer goes to the one
// account server of a configuration with exactly one, as "<id>.<key>". Among several there is no
// telling which one issued it, and a secret goes to no server that may not have issued it: the
// issuer stays empty, as with none configured.
IssuedKey ResolveKey(std::string_view key, const std::map<std::string, std::string>& servers);

}  // namespace crv::account::keys
