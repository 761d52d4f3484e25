#pragma once

// The signatures of JSON Web Tokens that account servers and components use: ES256 (ECDSA on
// P-256 with SHA-256, R||S) and RS256 (RSA PKCS#1 v1.5 with SHA-256). A key is checked to fit the
// algorithm before it is used, so that no key of one kind is ever taken for the other.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors/result.h"
#include "utils/security/key.h"

namespace crv::utils::security {

enum class JWSAlgorithm { kES256, kRS256 };

std::optional<JWSAlgorithm> JWSAlgorithmFromName(std::string_view name);
std::string_view JWSAlgorithmName(JWSAlgorithm alg);

// A public key for alg from PEM text: a "PUBLIC KEY" block, an "RSA PUBLIC KEY" block (RS256),
// or a "CERTIFICATE" carrying the key. ES256 takes P-256 keys only, RS256 RSA keys only.
Result<PrivateKey> ParseJWSPublicKeyPEM(JWSAlgorithm alg, std::string_view pem);
// A private key from PEM text (PKCS#8, SEC 1 or PKCS#1), checked to fit alg.
Result<PrivateKey> ParseJWSPrivateKeyPEM(JWSAlgorithm alg, std::string_view pem);
// Whether the key, public or private, fits alg.
bool KeyFits(JWSAlgorithm alg, const PrivateKey& key);

// The raw signature of input (R||S for ES256).
Result<std::string> SignJWS(JWSAlgorithm alg, std::string_view input, const PrivateKey& key);
bool VerifyJWS(JWSAlgorithm alg, std::string_view input, std::string_view signature,
               const PrivateKey& key);

// A DER ECDSA signature as the fixed-size R||S of JWS, appended to out, and back; false when the
// halves do not fit `bytes`.
bool DerToRaw(const unsigned char* der, size_t len, int bytes, std::string& out);
bool RawToDer(std::string_view raw, int bytes, std::string& der);

}  // namespace crv::utils::security
