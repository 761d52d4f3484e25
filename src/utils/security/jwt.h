#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors/result.h"
#include "utils/security/key.h"

namespace crv::utils::security {

// The registered claims of a token; times in whole seconds since 1970-01-01 UTC.
struct StandardClaims {
  std::string Audience;
  std::optional<int64_t> ExpiresAt;
  std::string Id;
  std::optional<int64_t> IssuedAt;
  std::string Issuer;
  std::optional<int64_t> NotBefore;
  std::string Subject;
};

// An ES256 token with issuer and subject id, issued and valid from 20 s ago, expiring expiry
// from now (no expiry when expiry is not positive). key must be a P-256 key and id UTF-8 text.
Result<std::string> BuildJWT(std::string_view id, std::chrono::nanoseconds expiry,
                             const PrivateKey& key);
Result<std::string> BuildJWT(std::string_view id, std::chrono::nanoseconds expiry,
                             const PrivateKey& key, std::chrono::system_clock::time_point now);

// Checks an ES256, ES384 or ES512 token against the EC public key in public_key_pem, which must be
// on the method's curve (P-256, P-384, P-521), and its time claims against now. Every failure reads
// "Unable to verify JWT: ...".
Result<StandardClaims> ValidateJWT(std::string_view token, std::string_view public_key_pem);
Result<StandardClaims> ValidateJWT(std::string_view token, std::string_view public_key_pem,
                                   std::chrono::system_clock::time_point now);
// The same with the public key already parsed (ParseECPublicKeyPEM), for callers that check many
// tokens against one key: parsing costs a fifth of a signature check.
Result<StandardClaims> ValidateJWT(std::string_view token, const PrivateKey& public_key,
                                   std::chrono::system_clock::time_point now);

}  // namespace crv::utils::security
