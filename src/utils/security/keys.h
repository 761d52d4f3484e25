#pragma once

#include <string>
#include <string_view>

#include "utils/errors/result.h"
#include "utils/security/key.h"

namespace crv::utils::security {

// Makes a P-256 key pair and writes "server.pub" (0644), then "server.key" (0600), into dir,
// which must exist.
Status GenerateKeypair(std::string_view dir);
// Reads the private key from dir's "server.key": the first PEM block, whatever its label, holding
// an EC private key in SEC 1 form.
Result<PrivateKey> LoadKeypair(std::string_view dir);

// "PUBLIC KEY" PEM block of the key's public half (SubjectPublicKeyInfo).
Result<std::string> PublicPEM(const PrivateKey& key);
// "EC PRIVATE KEY" PEM block of the key (SEC 1).
Result<std::string> PrivatePEM(const PrivateKey& key);

// Parses an EC private key from SEC 1 DER.
Result<PrivateKey> ParseECPrivateKey(std::string_view der);
// Parses an EC public key from PEM text ("PUBLIC KEY").
Result<PrivateKey> ParseECPublicKeyPEM(std::string_view pem);

// The text of OpenSSL's latest error on this thread, or fallback; clears the queue.
std::string OpenSSLError(std::string_view fallback);

}  // namespace crv::utils::security
