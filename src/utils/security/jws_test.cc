#include "utils/security/jws.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "testing/temp_dir.h"
#include "utils/security/cert.h"
#include "utils/security/keys.h"

namespace crv::utils::security {
namespace {

// The PKCS#1 "RSA PUBLIC KEY" form of an RSA key.
std::string PKCS1PublicPEM(const PrivateKey& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                        "type-specific", nullptr);
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(OSSL_ENCODER_to_bio(ctx, out.get()), 1);
  OSSL_ENCODER_CTX_free(ctx);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST(JWS, SignAndVerifyBothAlgorithms) {
  const PrivateKey ec(EVP_EC_gen("P-256"));
  const PrivateKey rsa(EVP_RSA_gen(2048));
  for (auto [alg, key] :
       {std::pair{JWSAlgorithm::kES256, ec}, std::pair{JWSAlgorithm::kRS256, rsa}}) {
    auto sig = SignJWS(alg, "header.claims", key);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(sig->size(), alg == JWSAlgorithm::kES256 ? 64u : 256u);
    auto pub = ParseJWSPublicKeyPEM(alg, *PublicPEM(key));
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    EXPECT_TRUE(VerifyJWS(alg, "header.claims", *sig, *pub));
    EXPECT_FALSE(VerifyJWS(alg, "header.claimz", *sig, *pub));
    std::string flipped = *sig;
    flipped[5] ^= 1;
    EXPECT_FALSE(VerifyJWS(alg, "header.claims", flipped, *pub));
  }
  // A key of the one kind is never used for the other algorithm.
  EXPECT_FALSE(SignJWS(JWSAlgorithm::kRS256, "x", ec).ok());
  EXPECT_FALSE(VerifyJWS(JWSAlgorithm::kES256, "x", std::string(64, 'a'), rsa));
  EXPECT_EQ(ParseJWSPublicKeyPEM(JWSAlgorithm::kRS256, *PublicPEM(ec)).error().message(),
            "Key is not a valid RSA public key");
  EXPECT_EQ(ParseJWSPublicKeyPEM(JWSAlgorithm::kES256, *PublicPEM(rsa)).error().message(),
            "Key is not a valid ECDSA public key");
}

TEST(JWS, PublicKeyForms) {
  const PrivateKey rsa(EVP_RSA_gen(2048));
  const std::string pkcs1 = PKCS1PublicPEM(rsa);
  ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PUBLIC KEY-----")) << pkcs1;
  EXPECT_TRUE(ParseJWSPublicKeyPEM(JWSAlgorithm::kRS256, pkcs1).ok());

  // A certificate carrying the key.
  test::TempDir dir;
  ASSERT_TRUE(GenerateKeypair(dir.path()).ok());
  ASSERT_TRUE(GenerateCert(dir.path(), "crv", {"localhost"}).ok());
  auto cert = LoadCert(dir.path());
  ASSERT_TRUE(cert.ok());
  auto key = LoadKeypair(dir.path());
  ASSERT_TRUE(key.ok());
  auto from_cert = ParseJWSPublicKeyPEM(JWSAlgorithm::kES256, *cert);
  ASSERT_TRUE(from_cert.ok()) << from_cert.error().message();
  EXPECT_TRUE(
      VerifyJWS(JWSAlgorithm::kES256, "m", *SignJWS(JWSAlgorithm::kES256, "m", *key), *from_cert));

  // Other curves of the same size are not P-256.
  const PrivateKey k1(EVP_EC_gen("secp256k1"));
  EXPECT_FALSE(ParseJWSPublicKeyPEM(JWSAlgorithm::kES256, *PublicPEM(k1)).ok());
  EXPECT_EQ(ParseJWSPublicKeyPEM(JWSAlgorithm::kES256, "no key").error().message(),
            "Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key");
  EXPECT_TRUE(ParseJWSPrivateKeyPEM(JWSAlgorithm::kES256, *PrivatePEM(*key)).ok());
  EXPECT_FALSE(ParseJWSPrivateKeyPEM(JWSAlgorithm::kRS256, *PrivatePEM(*key)).ok());
}

}  // namespace
}  // namespace crv::utils::security
