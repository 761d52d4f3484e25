#include "utils/security/jws.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "utils/security/keys.h"

namespace crv::utils::security {

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Sig = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Decoder = std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)>;

constexpr int kP256Bytes = 32;

Bio MemBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Any key the PEM text holds, of the given selection; null when none.
EVP_PKEY* DecodeKey(std::string_view pem, int selection) {
  EVP_PKEY* key = nullptr;
  Decoder ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, selection, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  if (!ctx) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t len = pem.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace

std::optional<JWSAlgorithm> JWSAlgorithmFromName(std::string_view name) {
  if (name == "ES256") return JWSAlgorithm::kES256;
  if (name == "RS256") return JWSAlgorithm::kRS256;
  return std::nullopt;
}

std::string_view JWSAlgorithmName(JWSAlgorithm alg) {
  return alg == JWSAlgorithm::kES256 ? "ES256" : "RS256";
}

bool KeyFits(JWSAlgorithm alg, const PrivateKey& key) {
  if (!key) return false;
  if (alg == JWSAlgorithm::kRS256) return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
  // The size alone would let in other curves of that size (secp256k1, brainpoolP256r1).
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), name, sizeof name, &len) != 1) {
    OpenSSLError("");
    return false;
  }
  return OBJ_sn2nid(name) == NID_X9_62_prime256v1;
}

Result<PrivateKey> ParseJWSPublicKeyPEM(JWSAlgorithm alg, std::string_view pem) {
  PrivateKey key(DecodeKey(pem, EVP_PKEY_PUBLIC_KEY));
  if (!key) {
    OpenSSLError("");
    Bio bio = MemBio(pem);
    Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (cert) key = PrivateKey(X509_get_pubkey(cert.get()));
  }
  if (!key) {
    OpenSSLError("");
    return errors::New("Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key");
  }
  if (!KeyFits(alg, key)) {
    return errors::New(alg == JWSAlgorithm::kES256 ? "Key is not a valid ECDSA public key"
                                                   : "Key is not a valid RSA public key");
  }
  return key;
}

Result<PrivateKey> ParseJWSPrivateKeyPEM(JWSAlgorithm alg, std::string_view pem) {
  PrivateKey key(DecodeKey(pem, EVP_PKEY_KEYPAIR));
  if (!key) return errors::New(OpenSSLError("Invalid Key: Key must be PEM encoded"));
  if (!KeyFits(alg, key)) {
    return errors::Errorf("key does not fit {}", JWSAlgorithmName(alg));
  }
  return key;
}

Result<std::string> SignJWS(JWSAlgorithm alg, std::string_view input, const PrivateKey& key) {
  if (!KeyFits(alg, key)) return errors::New("key is invalid");
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1) {
    return errors::New(OpenSSLError("could not sign token"));
  }
  if (alg == JWSAlgorithm::kRS256 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return errors::New(OpenSSLError("could not sign token"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) {
    return errors::New(OpenSSLError("could not sign token"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    return errors::New(OpenSSLError("could not sign token"));
  }
  sig.resize(len);
  if (alg == JWSAlgorithm::kRS256) return sig;
  std::string raw;
  if (!DerToRaw(reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), kP256Bytes, raw)) {
    return errors::New("could not sign token");
  }
  return raw;
}

bool VerifyJWS(JWSAlgorithm alg, std::string_view input, std::string_view signature,
               const PrivateKey& key) {
  if (!KeyFits(alg, key)) return false;
  std::string der;
  if (alg == JWSAlgorithm::kES256) {
    if (!RawToDer(signature, kP256Bytes, der)) return false;
    signature = der;
  }
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1;
  if (ok && alg == JWSAlgorithm::kRS256) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  }
  ok =
      ok && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  if (!ok) OpenSSLError("");
  return ok;
}

bool DerToRaw(const unsigned char* der, size_t len, int bytes, std::string& out) {
  Sig sig(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(len)), ECDSA_SIG_free);
  if (!sig) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  const size_t at = out.size();
  out.resize(at + 2 * bytes);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  return BN_bn2binpad(r, p, bytes) == bytes && BN_bn2binpad(s, p + bytes, bytes) == bytes;
}

bool RawToDer(std::string_view raw, int bytes, std::string& der) {
  if (raw.size() != static_cast<size_t>(2 * bytes)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  Sig sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(p, bytes, nullptr);
  BIGNUM* s = BN_bin2bn(p + bytes, bytes, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* out = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &out);
  if (n <= 0) return false;
  der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return true;
}

}  // namespace crv::utils::security
