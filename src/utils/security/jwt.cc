#include "utils/security/jwt.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "utils/encoding/base64.h"
#include "utils/encoding/json_number.h"
#include "utils/encoding/json_string.h"
#include "utils/security/jws.h"
#include "utils/security/keys.h"

namespace crv::utils::security {

namespace {

using json = nlohmann::json;

// Segments are URL-safe base64 without padding, of text and of raw bytes held in strings.
void Base64URL(std::string_view in, std::string& out) {
  encoding::AppendBase64(out, {reinterpret_cast<const uint8_t*>(in.data()), in.size()},
                         encoding::kRawURLBase64);
}

// Trailing padding is tolerated; stray bits are not, or two texts would decode alike.
bool UnBase64URL(std::string_view in, std::string& out) {
  out.resize(encoding::Base64DecodedMaxLen(in.size()));
  auto n =
      encoding::DecodeBase64To(reinterpret_cast<uint8_t*>(out.data()), in, encoding::kBase64RawURL);
  if (!n.ok()) return false;
  out.resize(*n);
  return true;
}

Error Unverified(std::string_view why) { return errors::Errorf("Unable to verify JWT: {}", why); }

struct Method {
  const char* name;
  const EVP_MD* (*md)();
  int curve;  // NID of the one curve the method is defined on
  int bytes;  // size of R and of S
};

constexpr Method kES256 = {"ES256", EVP_sha256, NID_X9_62_prime256v1, 32};

const Method* MethodFor(std::string_view alg) {
  static const Method kMethods[] = {
      kES256, {"ES384", EVP_sha384, NID_secp384r1, 48}, {"ES512", EVP_sha512, NID_secp521r1, 66}};
  for (const auto& m : kMethods) {
    if (alg == m.name) return &m;
  }
  return nullptr;
}

// Whether key is an EC key on the method's named curve. The size alone would let in other curves
// of that size (secp256k1, brainpoolP256r1), whose signatures the method does not define.
bool OnCurveOf(const PrivateKey& key, const Method& m) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), name, sizeof name, &len) != 1) {
    OpenSSLError("");
    return false;
  }
  return OBJ_sn2nid(name) == m.curve;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = encoding::UTF8SequenceLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A JSON string member, or an error text when it is there but no string.
bool StringClaim(const json& claims, const char* name, std::string& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool TimeClaim(const json& claims, const char* name, std::optional<int64_t>& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const std::optional<int64_t> v = encoding::IntegerFromJSON<int64_t>(it->get<uint64_t>());
    if (!v) return false;
    out = v;
    return true;
  }
  return false;
}

int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::string> BuildJWT(std::string_view id, std::chrono::nanoseconds expiry,
                             const PrivateKey& key) {
  return BuildJWT(id, expiry, key, std::chrono::system_clock::now());
}

Result<std::string> BuildJWT(std::string_view id, std::chrono::nanoseconds expiry,
                             const PrivateKey& key, std::chrono::system_clock::time_point now) {
  if (!OnCurveOf(key, kES256)) return errors::New("key is invalid");
  // Claims are JSON text, which holds UTF-8 only.
  if (!ValidUTF8(id)) return errors::New("id is not valid UTF-8");
  std::string sid;
  encoding::AppendJSONString(sid, id);
  const int64_t issued = Seconds(now - std::chrono::seconds(20));
  std::string claims = "{";
  if (expiry.count() > 0) {
    claims += "\"exp\":" + std::to_string(Seconds(now + expiry)) + ",";
  }
  claims += "\"iat\":" + std::to_string(issued) + ",\"iss\":" + sid +
            ",\"nbf\":" + std::to_string(issued) + ",\"sub\":" + sid + "}";

  std::string token;
  token.reserve(64 + claims.size() * 4 / 3 + 90);
  Base64URL(R"({"alg":"ES256","typ":"JWT"})", token);
  token += '.';
  Base64URL(claims, token);

  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char der[80];  // a P-256 signature's DER is at most 72 bytes
  size_t der_len = sizeof der;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), der, &der_len, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size()) != 1) {
    return errors::New(OpenSSLError("could not sign token"));
  }
  std::string raw;
  if (!DerToRaw(der, der_len, 32, raw)) return errors::New("could not sign token");
  token += '.';
  Base64URL(raw, token);
  return token;
}

Result<StandardClaims> ValidateJWT(std::string_view token, std::string_view public_key_pem) {
  return ValidateJWT(token, public_key_pem, std::chrono::system_clock::now());
}

namespace {

// key is either parsed already or parsed from pem once the method is known.
Result<StandardClaims> Validate(std::string_view token, const PrivateKey* parsed,
                                std::string_view pem, std::chrono::system_clock::time_point now) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Unverified("token contains an invalid number of segments");
  }
  const std::string_view signed_part = token.substr(0, dot2);
  std::string header_text, claims_text, raw_sig;
  if (!UnBase64URL(token.substr(0, dot1), header_text)) {
    return Unverified("token header is not valid base64url");
  }
  const json header = json::parse(header_text, nullptr, false);
  if (!header.is_object()) return Unverified("token header is not a JSON object");
  if (!UnBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1), claims_text)) {
    return Unverified("token claims are not valid base64url");
  }
  const json claims = json::parse(claims_text, nullptr, false);
  if (!claims.is_object()) return Unverified("token claims are not a JSON object");

  // The method is settled before any key or signature is looked at: no other algorithm, "none"
  // included, gets near the verifier.
  auto alg = header.find("alg");
  const Method* method = nullptr;
  if (alg != header.end() && alg->is_string()) method = MethodFor(alg->get<std::string>());
  if (method == nullptr) {
    std::string shown = "<nil>";
    if (alg != header.end()) shown = alg->is_string() ? alg->get<std::string>() : alg->dump();
    return Unverified("Unexpected JWT signing method: " + shown);
  }

  StandardClaims out;
  if (!StringClaim(claims, "aud", out.Audience) || !StringClaim(claims, "jti", out.Id) ||
      !StringClaim(claims, "iss", out.Issuer) || !StringClaim(claims, "sub", out.Subject) ||
      !TimeClaim(claims, "exp", out.ExpiresAt) || !TimeClaim(claims, "iat", out.IssuedAt) ||
      !TimeClaim(claims, "nbf", out.NotBefore)) {
    return Unverified("token claims have the wrong type");
  }

  Result<PrivateKey> key =
      parsed != nullptr ? Result<PrivateKey>(*parsed) : ParseECPublicKeyPEM(pem);
  if (!key.ok()) return Unverified(key.error().message());
  if (!*key || EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) {
    return Unverified("key is not a valid ECDSA public key");
  }
  if (!OnCurveOf(*key, *method)) {
    return Unverified(std::string("key is invalid for ") + method->name);
  }
  if (!UnBase64URL(token.substr(dot2 + 1), raw_sig)) {
    return Unverified("token signature is not valid base64url");
  }
  std::string der;
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!RawToDer(raw_sig, method->bytes, der) || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, method->md(), nullptr, key->get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) != 1) {
    OpenSSLError("");
    return Unverified("signature is invalid");
  }

  const int64_t t = Seconds(now);
  if (out.ExpiresAt && t > *out.ExpiresAt) return Unverified("Token is expired");
  if (out.IssuedAt && t < *out.IssuedAt) return Unverified("Token used before issued");
  if (out.NotBefore && t < *out.NotBefore) return Unverified("Token is not valid yet");
  return out;
}

}  // namespace

Result<StandardClaims> ValidateJWT(std::string_view token, std::string_view public_key_pem,
                                   std::chrono::system_clock::time_point now) {
  return Validate(token, nullptr, public_key_pem, now);
}

Result<StandardClaims> ValidateJWT(std::string_view token, const PrivateKey& public_key,
                                   std::chrono::system_clock::time_point now) {
  return Validate(token, &public_key, {}, now);
}

}  // namespace crv::utils::security
