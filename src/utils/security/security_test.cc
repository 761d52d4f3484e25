#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace crv::utils::security {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

class KeyDir : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return temp_.Path(name); }
  void Write(const char* name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Read(const char* name) const { return ReadFile(Path(name)).value(); }
  unsigned Mode(const char* name) const {
    struct stat st {};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  test::TempDir temp_{"crv-keys"};
  const std::string dir_ = temp_.path();
};

TEST(Files, KeyDirPathIsJoinedAndCleaned) {
  const std::pair<const char*, const char*> cases[] = {
      {"keys", "keys/server.key"},
      {"keys/", "keys/server.key"},
      {"./a/../keys", "keys/server.key"},
      {"/etc//crv/.", "/etc/crv/server.key"},
      {"", "/server.key"},
      {"../x", "../x/server.key"},
      {"/..", "/server.key"},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(KeyDirPath(dir, "server.key"), want) << dir;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/.."), ".");
}

TEST_F(KeyDir, GenerateKeypairWritesBothFilesWithTheirModes) {
  // An older key file with a wide mode must not keep it.
  Write("server.key", "old");
  chmod(Path("server.key").c_str(), 0666);
  Write("server.pub", "old");
  ASSERT_TRUE(GenerateKeypair(dir_).ok());
  EXPECT_EQ(Mode("server.key"), 0600u);
  EXPECT_EQ(Mode("server.pub"), 0644u);
  const std::string key1 = Read("server.key"), pub1 = Read("server.pub");
  EXPECT_EQ(key1.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pub1.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

  auto key = LoadKeypair(dir_);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(PrivatePEM(*key).value(), key1);
  EXPECT_EQ(PublicPEM(*key).value(), pub1);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 256);

  // Generating again replaces both; no temporary files are left behind.
  ASSERT_TRUE(GenerateKeypair(dir_ + "/").ok());
  EXPECT_NE(Read("server.key"), key1);
  EXPECT_NE(Read("server.pub"), pub1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(KeyDir, LoadKeypairFailures) {
  EXPECT_NE(LoadKeypair(dir_).error().message().find("server.key"), std::string::npos);

  ASSERT_TRUE(GenerateKeypair(dir_).ok());
  std::string pem = Read("server.key");
  // Another label in front of SEC 1 bytes still loads: the label is not compared.
  std::string relabelled = pem;
  for (const char* marker : {"BEGIN", "END"}) {
    const std::string from = std::string(marker) + " EC PRIVATE KEY";
    relabelled.replace(relabelled.find(from), from.size(), std::string(marker) + " SOME KEY");
  }
  Write("server.key", relabelled);
  EXPECT_TRUE(LoadKeypair(dir_).ok());

  Write("server.key", "no pem here\n");
  EXPECT_EQ(LoadKeypair(dir_).error().message(), "No private key data found");

  Write("server.key", "-----BEGIN EC PRIVATE KEY-----\nAAECAwQ=\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ(LoadKeypair(dir_).error().message(), "failed to parse EC private key");

  // PKCS #8 is another form than SEC 1.
  EVP_PKEY* k = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  Write("server.key", std::string(data, n));
  BIO_free(bio);
  EVP_PKEY_free(k);
  EXPECT_EQ(LoadKeypair(dir_).error().message(), "failed to parse EC private key");
}

TEST_F(KeyDir, GenerateFailsWithoutDirectoryOrKey) {
  EXPECT_FALSE(GenerateKeypair(dir_ + "/missing").ok());
  EXPECT_FALSE(GenerateCert(dir_, "id router", {}).ok());
  EXPECT_FALSE(LoadCert(dir_).ok());
}

std::vector<std::string> AltNames(X509* cert, int type) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    int t = 0;
    auto* s = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(g, &t));
    if (t == type)
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST_F(KeyDir, GenerateCertIsASelfSignedCAForTheKey) {
  ASSERT_TRUE(GenerateKeypair(dir_).ok());
  const auto now = system_clock::from_time_t(1700000000);
  ASSERT_TRUE(
      GenerateCert(dir_, "my-router router", {"10.0.0.1", "example.net", "::1", "a.example"}, now)
          .ok());
  EXPECT_EQ(Mode("server.cert"), 0644u);
  const std::string pem = LoadCert(dir_).value();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);

  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  EXPECT_STREQ(buf, "/O=Corvane/CN=my-router router");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), 1700000000), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), 1700000000 + 8760 * 3600), 0);

  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(X509_get_pathlen(cert), -1);
  EXPECT_EQ(X509_get_key_usage(cert),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

  EXPECT_EQ(AltNames(cert, GEN_DNS), (std::vector<std::string>{"example.net", "a.example"}));
  EXPECT_EQ(AltNames(cert, GEN_IPADD), (std::vector<std::string>{std::string("\x0a\x00\x00\x01", 4),
                                                                 std::string(15, '\0') + "\x01"}));

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  const PrivateKey key = LoadKeypair(dir_).value();
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), key.get()), 1);
  EXPECT_EQ(X509_verify(cert, key.get()), 1);
  X509_free(cert);
}

// JWT helpers of the tests: tokens signed with any key and algorithm.
std::string B64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(n);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string SignES(EVP_PKEY* key, const EVP_MD* md, int bytes, const std::string& alg,
                   const std::string& claims) {
  const std::string input = B64(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + B64(claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char der[160];
  size_t len = sizeof der;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  EVP_DigestSign(ctx, der, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  EVP_MD_CTX_free(ctx);
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  std::string raw(2 * bytes, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), bytes);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + bytes, bytes);
  ECDSA_SIG_free(sig);
  return input + "." + B64(raw);
}

std::string Pub(EVP_PKEY* k) { return PublicPEM(PrivateKey((EVP_PKEY_up_ref(k), k))).value(); }

class JWT : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = PrivateKey(EVP_EC_gen("P-256"));
    pub_ = PublicPEM(key_).value();
  }
  PrivateKey key_;
  std::string pub_;
  const system_clock::time_point t_ = system_clock::from_time_t(1700000000);
};

TEST_F(JWT, BuildsTheComponentClaims) {
  const std::string token = BuildJWT("my-broker", seconds(20), key_, t_).value();
  const std::string payload =
      token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  EXPECT_EQ(token.substr(0, token.find('.')), B64(R"({"alg":"ES256","typ":"JWT"})"));
  EXPECT_EQ(
      payload,
      B64(R"({"exp":1700000020,"iat":1699999980,"iss":"my-broker","nbf":1699999980,"sub":"my-broker"})"));
  auto claims = ValidateJWT(token, pub_, t_);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->Issuer, "my-broker");
  EXPECT_EQ(claims->Subject, "my-broker");
  EXPECT_EQ(claims->ExpiresAt, 1700000020);
  EXPECT_EQ(claims->IssuedAt, 1699999980);
  EXPECT_EQ(claims->NotBefore, 1699999980);
  EXPECT_TRUE(claims->Audience.empty());
  EXPECT_TRUE(claims->Id.empty());
  // The same key with a compressed point, and inside other text, takes the general parser.
  EVP_PKEY_set_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 "compressed");
  const std::string compressed = PublicPEM(key_).value();
  EXPECT_NE(compressed, pub_);
  EXPECT_TRUE(ValidateJWT(token, "junk\n" + compressed + "more junk", t_).ok());
  EXPECT_TRUE(ValidateJWT(token, "junk\n" + pub_ + "more junk", t_).ok());
  // A key parsed once checks the same.
  const PrivateKey parsed = ParseECPublicKeyPEM(pub_).value();
  EXPECT_EQ(ValidateJWT(token, parsed, t_).value().Issuer, "my-broker");
  EXPECT_FALSE(ValidateJWT(token, parsed, t_ + seconds(21)).ok());
  EXPECT_FALSE(ValidateJWT(token, PrivateKey(), t_).ok());
  // Texts that need JSON escaping survive.
  auto odd = ValidateJWT(BuildJWT("a\"b\\c", seconds(0), key_, t_).value(), pub_, t_);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->Issuer, "a\"b\\c");
}

TEST_F(JWT, ValidityWindow) {
  const std::string token = BuildJWT("id", seconds(20), key_, t_).value();
  const std::pair<int, bool> cases[] = {
      {-21, false}, {-20, true}, {0, true}, {20, true}, {21, false}};
  for (const auto& [offset, ok] : cases) {
    auto r = ValidateJWT(token, pub_, t_ + seconds(offset));
    EXPECT_EQ(r.ok(), ok) << offset;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("Unable to verify JWT: ", 0), 0u);
    }
  }
  // Fractions of a second count as the whole second they fall in.
  EXPECT_TRUE(ValidateJWT(token, pub_, t_ + std::chrono::milliseconds(20999)).ok());

  const std::string forever = BuildJWT("id", seconds(0), key_, t_).value();
  auto claims = ValidateJWT(forever, pub_, t_ + std::chrono::hours(24 * 365 * 50));
  ASSERT_TRUE(claims.ok());
  EXPECT_FALSE(claims->ExpiresAt.has_value());
  EXPECT_FALSE(ValidateJWT(BuildJWT("id", -seconds(5), key_, t_).value(), pub_, t_ + seconds(99))
                   .value()
                   .ExpiresAt.has_value());
}

TEST_F(JWT, OtherSigningMethodsAreRefusedFirst) {
  const std::string claims = R"({"iss":"id","sub":"id"})";
  // An HMAC token keyed with the public key's own PEM text would verify if the method were not
  // checked first.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  const std::string input = B64(R"({"alg":"HS256","typ":"JWT"})") + "." + B64(claims);
  HMAC(EVP_sha256(), pub_.data(), static_cast<int>(pub_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
  const std::string hs256 = input + "." + B64(std::string(reinterpret_cast<char*>(mac), mac_len));

  const std::pair<std::string, std::string> cases[] = {
      {hs256, "HS256"},
      {B64(R"({"alg":"RS256"})") + "." + B64(claims) + "." + B64("sig"), "RS256"},
      {B64(R"({"alg":"none"})") + "." + B64(claims) + ".", "none"},
      {B64(R"({"alg":"es256"})") + "." + B64(claims) + ".", "es256"},
      {B64(R"({"typ":"JWT"})") + "." + B64(claims) + ".", "<nil>"},
      {B64(R"({"alg":7})") + "." + B64(claims) + ".", "7"},
  };
  for (const auto& [token, alg] : cases) {
    EXPECT_EQ(ValidateJWT(token, pub_, t_).error().message(),
              "Unable to verify JWT: Unexpected JWT signing method: " + alg);
  }
}

TEST_F(JWT, CurveMustMatchTheMethod) {
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  EVP_PKEY* p521 = EVP_EC_gen("P-521");
  const std::string claims = R"({"iss":"x","sub":"x","exp":1700000100})";
  const std::string es384 = SignES(p384, EVP_sha384(), 48, "ES384", claims);
  const std::string es512 = SignES(p521, EVP_sha512(), 66, "ES512", claims);
  EXPECT_TRUE(ValidateJWT(es384, Pub(p384), t_).ok());
  EXPECT_TRUE(ValidateJWT(es512, Pub(p521), t_).ok());
  // The same algorithm name with a key of another curve, and a P-256 key under ES384.
  EXPECT_FALSE(ValidateJWT(es384, pub_, t_).ok());
  EXPECT_FALSE(ValidateJWT(es512, Pub(p384), t_).ok());
  const std::string p256_as_384 = SignES(key_.get(), EVP_sha384(), 32, "ES384", claims);
  EXPECT_EQ(ValidateJWT(p256_as_384, pub_, t_).error().message(),
            "Unable to verify JWT: key is invalid for ES384");
  // BuildJWT signs with P-256 keys only.
  EXPECT_FALSE(BuildJWT("x", seconds(20), PrivateKey((EVP_PKEY_up_ref(p384), p384)), t_).ok());
  EVP_PKEY_free(p384);
  EVP_PKEY_free(p521);
}

// ES256 is P-256 alone: other 256-bit curves have keys of the same size, and a token forged with
// one of them must not pass, nor may BuildJWT sign with one.
TEST_F(JWT, OtherCurvesOfTheSameSizeAreRefused) {
  const std::string claims = R"({"iss":"x","sub":"x","exp":1700000100})";
  for (const char* curve : {"secp256k1", "brainpoolP256r1"}) {
    EVP_PKEY* k = EVP_EC_gen(curve);
    ASSERT_NE(k, nullptr) << curve;
    ASSERT_EQ(EVP_PKEY_get_bits(k), 256) << curve;
    const std::string forged = SignES(k, EVP_sha256(), 32, "ES256", claims);
    EXPECT_EQ(ValidateJWT(forged, Pub(k), t_).error().message(),
              "Unable to verify JWT: key is invalid for ES256")
        << curve;
    EXPECT_FALSE(ValidateJWT(forged, ParseECPublicKeyPEM(Pub(k)).value(), t_).ok()) << curve;
    EXPECT_FALSE(BuildJWT("x", seconds(20), PrivateKey((EVP_PKEY_up_ref(k), k)), t_).ok()) << curve;
    EVP_PKEY_free(k);
  }
}

TEST_F(JWT, BuildJWTRefusesAnIDThatIsNotUTF8) {
  for (const char* id : {"caf\xe9", "\xc3", "\xed\xa0\x80", "ok\xff"}) {
    auto r = BuildJWT(id, seconds(20), key_, t_);
    EXPECT_FALSE(r.ok()) << id;
  }
  auto claims = ValidateJWT(BuildJWT("caf\xc3\xa9", seconds(20), key_, t_).value(), pub_, t_);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->Issuer, "caf\xc3\xa9");
}

// A segment may end in padding, but carries no bits beyond its last byte: otherwise a second text
// of the same signature would pass too.
TEST_F(JWT, SegmentsAreURLSafeBase64WithoutStrayBits) {
  const std::string good = BuildJWT("id", seconds(20), key_, t_).value();
  EXPECT_TRUE(ValidateJWT(good + "==", pub_, t_).ok());
  // 64 signature bytes take 86 characters, the last one with four spare bits.
  constexpr std::string_view kURL =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string stray = good;
  stray.back() = kURL[kURL.find(stray.back()) ^ 1];
  EXPECT_EQ(ValidateJWT(stray, pub_, t_).error().message(),
            "Unable to verify JWT: token signature is not valid base64url");
  std::string standard = good;
  standard.replace(good.rfind('.') + 1, 1, "+");
  EXPECT_EQ(ValidateJWT(standard, pub_, t_).error().message(),
            "Unable to verify JWT: token signature is not valid base64url");
}

TEST_F(JWT, BadTokensAndKeys) {
  const std::string good = BuildJWT("id", seconds(20), key_, t_).value();
  const std::string other = PublicPEM(PrivateKey(EVP_EC_gen("P-256"))).value();
  std::string flipped = good;
  flipped[good.find('.') + 3] ^= 1;  // a changed claim
  std::string resigned = good.substr(0, good.rfind('.') + 1) + B64(std::string(64, '\x01'));
  std::string short_sig = good.substr(0, good.size() - 4);
  EVP_PKEY* rsa = EVP_RSA_gen(2048);

  const std::pair<std::string, std::string> cases[] = {
      {good, "garbage"},
      {good, other},
      {good, Pub(rsa)},
      {flipped, pub_},
      {resigned, pub_},
      {short_sig, pub_},
      {"a.b", pub_},
      {"a.b.c.d", pub_},
      {"", pub_},
      {"!!.e30.", pub_},
      {B64("[]") + ".e30.", pub_},
      {B64(R"({"alg":"ES256"})") + "." + B64(R"({"exp":"soon"})") + ".", pub_},
      {B64(R"({"alg":"ES256"})") + "." + B64(R"({"exp":1.5})") + ".", pub_},
  };
  for (const auto& [token, key] : cases) {
    auto r = ValidateJWT(token, key, t_);
    ASSERT_FALSE(r.ok()) << token;
    EXPECT_EQ(r.error().message().rfind("Unable to verify JWT: ", 0), 0u) << r.error().message();
  }
  EVP_PKEY_free(rsa);
}

}  // namespace
}  // namespace crv::utils::security
