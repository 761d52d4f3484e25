#include "utils/security/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include "utils/security/files.h"

namespace crv::utils::security {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// SEC 1 keys open with SEQUENCE { INTEGER 1, ...}; PKCS #8 ones with version 0, which the decoder
// below would accept too.
bool LooksLikeSEC1(std::string_view der) {
  if (der.size() < 2 || static_cast<uint8_t>(der[0]) != 0x30) return false;
  size_t at = 2;
  const uint8_t len = static_cast<uint8_t>(der[1]);
  if (len & 0x80) at += len & 0x7f;
  return der.size() >= at + 3 && der.substr(at, 3) == std::string_view("\x02\x01\x01", 3);
}

}  // namespace

std::string OpenSSLError(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(fallback) + " (" + buf + ")";
}

Result<std::string> PublicPEM(const PrivateKey& key) {
  if (!key) return errors::New("no key");
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    return errors::New(OpenSSLError("could not encode public key"));
  }
  return BioText(bio.get());
}

Result<std::string> PrivatePEM(const PrivateKey& key) {
  if (!key) return errors::New("no key");
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  // "type-specific" is SEC 1 for EC keys, which PEM labels "EC PRIVATE KEY".
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  const bool ok = bio && ctx && OSSL_ENCODER_to_bio(ctx, bio.get()) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return errors::New(OpenSSLError("could not encode private key"));
  std::string pem = BioText(bio.get());
  if (pem.rfind("-----BEGIN EC PRIVATE KEY-----", 0) != 0) {
    return errors::New("could not encode private key: not an EC key");
  }
  return pem;
}

Result<PrivateKey> ParseECPrivateKey(std::string_view der) {
  if (!LooksLikeSEC1(der)) return errors::New("failed to parse EC private key");
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "EC",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  const bool ok = ctx && OSSL_DECODER_from_data(ctx, &p, &len) == 1 && pkey != nullptr;
  OSSL_DECODER_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return errors::New("failed to parse EC private key");
  }
  return PrivateKey(pkey);
}

namespace {

// DER SubjectPublicKeyInfo of a named-curve key with an uncompressed point, up to the point.
struct CurvePrefix {
  const char* group;
  std::string_view prefix;
  size_t point;
};
const CurvePrefix kCurves[] = {
    {"P-256",
     {"\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03"
      "\x01\x07\x03\x42\x00",
      26},
     65},
    {"P-384",
     {"\x30\x76\x30\x10\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x05\x2b\x81\x04\x00\x22\x03"
      "\x62\x00",
      23},
     97},
    {"P-521",
     {"\x30\x81\x9b\x30\x10\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x05\x2b\x81\x04\x00\x23"
      "\x03\x81\x86\x00",
      25},
     133},
};

// The DER of a single "PUBLIC KEY" block; empty when the text is something else.
std::string PublicKeyDER(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const size_t b = pem.find(kBegin);
  if (b == std::string_view::npos) return {};
  const size_t e = pem.find(kEnd, b);
  if (e == std::string_view::npos) return {};
  std::string body;
  for (char c : pem.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  if (body.empty() || body.size() % 4 != 0) return {};
  std::string der(body.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(body.data()),
                                static_cast<int>(body.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  for (size_t i = body.size(); i > 0 && body[i - 1] == '='; --i) --len;  // padding
  der.resize(std::min(len, der.size()));
  return der;
}

// The common key forms without OpenSSL's decoder search, which costs several times a
// signature check.
EVP_PKEY* FastECPublicKey(std::string_view pem) {
  std::string der = PublicKeyDER(pem);
  for (const auto& c : kCurves) {
    if (der.size() != c.prefix.size() + c.point || der.compare(0, c.prefix.size(), c.prefix) != 0) {
      continue;
    }
    OSSL_PARAM params[3];
    params[0] =
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(c.group), 0);
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                  der.data() + c.prefix.size(), c.point);
    params[2] = OSSL_PARAM_construct_end();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return pkey;
  }
  return nullptr;
}

}  // namespace

Result<PrivateKey> ParseECPublicKeyPEM(std::string_view pem) {
  if (EVP_PKEY* fast = FastECPublicKey(pem)) return PrivateKey(fast);
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* pkey = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (pkey == nullptr) return errors::New("key is not a PEM encoded public key");
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) {
    EVP_PKEY_free(pkey);
    return errors::New("key is not a valid ECDSA public key");
  }
  return PrivateKey(pkey);
}

Status GenerateKeypair(std::string_view dir) {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) return errors::New(OpenSSLError("could not generate key"));
  const PrivateKey key(raw);
  CRV_ASSIGN_OR_RETURN(const std::string priv, PrivatePEM(key));
  CRV_ASSIGN_OR_RETURN(const std::string pub, PublicPEM(key));
  CRV_RETURN_IF_ERROR(WriteFileAtomic(KeyDirPath(dir, "server.pub"), pub, 0644));
  return WriteFileAtomic(KeyDirPath(dir, "server.key"), priv, 0600);
}

Result<PrivateKey> LoadKeypair(std::string_view dir) {
  CRV_ASSIGN_OR_RETURN(const std::string text, ReadFile(KeyDirPath(dir, "server.key")));
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return errors::New("No private key data found");
  }
  Result<PrivateKey> key = ParseECPrivateKey(
      std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return key;
}

}  // namespace crv::utils::security
