/*
 * Signs tokens with fresh keys and runs them through a Parser whose provider and clock the tests
 * control. The provider maps short issuer names to keys, so a token's "iss" decides which key it
 * meets. A table takes good, badly timed, forged and malformed tokens through the steps of the
 * check and compares whole messages. The other tests cover the move past expiry, a missing
 * provider, the gateway type, records signed and read back, and the access checks, which need no
 * token.
 */
#include "account/claims/claims.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "testing/manual_clock.h"
#include "utils/encoding/base64.h"
#include "utils/security/keys.h"

namespace crv::account::claims {
namespace {

using utils::security::JWSAlgorithm;
using utils::security::PrivateKey;

std::string B64(std::string_view s) {
  // Token segments use the URL alphabet without padding, so hand-made segments must as well.
  return utils::encoding::Base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()},
                                       utils::encoding::kRawURLBase64);
}

class ClaimsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the whole suite, since generating 2048-bit RSA keys is slow; TearDownTestSuite
    // deletes them.
    ec_ = new PrivateKey(EVP_EC_gen("P-256"));
    // The two "other" keys are not known to the provider, so what they sign must fail the
    // signature check.
    ec_other_ = new PrivateKey(EVP_EC_gen("P-256"));
    rsa_ = new PrivateKey(EVP_RSA_gen(2048));
    rsa_other_ = new PrivateKey(EVP_RSA_gen(2048));
  }
  static void TearDownTestSuite() {
    delete ec_;
    delete ec_other_;
    delete rsa_;
    delete rsa_other_;
  }

  ClaimsTest()
      : provider_(tokenkey::FuncProvider({
            {"es", Key("ES256", *ec_)},
            {"rs", Key("RS256", *rsa_)},
            {"hs",
             [](bool) -> Result<tokenkey::TokenKey> {
               // An algorithm that the parser does not support, so the key text is not reached.
               return tokenkey::TokenKey{"HS256", "s"};
             }},
            {"bad",
             [](bool) -> Result<tokenkey::TokenKey> {
               // A supported algorithm with a text that is no PEM, so it is the key's parsing that
               // fails.
               return tokenkey::TokenKey{"ES256", "junk"};
             }},
        })),
        parser_(provider_, clock_) {}

  static tokenkey::TokenFunc Key(std::string alg, const PrivateKey& key) {
    std::string pem = *utils::security::PublicPEM(key);
    // The function holds its own copies of the name and the PEM text, and does not use the key
    // again.
    return [alg, pem](bool) -> Result<tokenkey::TokenKey> { return tokenkey::TokenKey{alg, pem}; };
  }

  int64_t Now() const {
    // Rounds as Check does, so an "exp" of Now() falls in the very second the parser sees.
    return std::chrono::floor<std::chrono::seconds>(clock_.Wall().time_since_epoch()).count();
  }

  static std::string SignES(std::string_view set) { return *Sign(JWSAlgorithm::kES256, set, *ec_); }
  static std::string SignRS(std::string_view set) {
    return *Sign(JWSAlgorithm::kRS256, set, *rsa_);
  }

  static inline PrivateKey* ec_ = nullptr;
  static inline PrivateKey* ec_other_ = nullptr;
  static inline PrivateKey* rsa_ = nullptr;
  static inline PrivateKey* rsa_other_ = nullptr;
  // Members are initialised in this order: clock_ and provider_ have to stand before parser_,
  // which is built from both and keeps a reference to the clock.
  test::ManualClock clock_;
  std::shared_ptr<const tokenkey::Provider> provider_;
  Parser parser_;
};

TEST_F(ClaimsTest, VerifiesTokens) {
  const std::string now = std::to_string(Now());
  const std::string ago = std::to_string(Now() - 60);
  const std::string ahead = std::to_string(Now() + 60);
  auto with = [](std::string_view iss, std::string_view more) {
    // more is pasted in as it is, so it must begin with a comma or be empty.
    return "{\"iss\":\"" + std::string(iss) + "\",\"sub\":\"user\"" + std::string(more) + "}";
  };
  // A token whose signature covers other claims than it carries.
  std::string tampered = SignES(with("es", ""));
  // Swaps the text between the first and the last dot, keeping the old header and signature.
  tampered.replace(tampered.find('.') + 1, tampered.rfind('.') - tampered.find('.') - 1,
                   B64(with("es", ",\"scope\":[\"apps:x\"]")));
  const std::string rsa_pem = *utils::security::PublicPEM(*rsa_);

  // Errors follow the order of the steps in Check. Tokens ending in ".x" or with an empty
  // signature fail before the signature is decoded, so it need not be valid. An expiry 60 seconds
  // back reads "1m0s". The time 1e9 is parsed as a floating-point number, which is why its message
  // shows 1000000000.0.
  struct Case {
    std::string name, token, error;  // error empty: valid
  } cases[] = {
      {"good ES256", SignES(with("es", ",\"exp\":" + ahead)), ""},
      {"good RS256", SignRS(with("rs", ",\"exp\":" + ahead)), ""},
      {"expiring this second", SignES(with("es", ",\"exp\":" + now)), ""},
      {"expired", SignRS(with("rs", ",\"exp\":" + ago)), "token is expired by 1m0s"},
      {"issued later", SignES(with("es", ",\"iat\":" + ahead)), "Token used before issued"},
      {"not valid yet", SignES(with("es", ",\"nbf\":" + ahead)), "token is not valid yet"},
      {"RS256 for an ES256 key", SignRS(with("es", "")), "expected algorithm ES256 but got RS256"},
      {"ES256 for an RS256 key", SignES(with("rs", "")), "expected algorithm RS256 but got ES256"},
      {"alg none", B64(R"({"alg":"none"})") + "." + B64(with("es", "")) + ".",
       "expected algorithm ES256 but got none"},
      {"no alg", B64(R"({"typ":"JWT"})") + "." + B64(with("es", "")) + ".x",
       "expected algorithm ES256 but got <nil>"},
      {"alg no text", B64(R"({"alg":256})") + "." + B64(with("es", "")) + ".x",
       "expected algorithm ES256 but got 256"},
      // The RSA public key as an HMAC secret: refused before any key is read.
      {"HS256 keyed with the public PEM",
       B64(R"({"alg":"HS256"})") + "." + B64(with("rs", "")) + "." + B64(rsa_pem),
       "expected algorithm RS256 but got HS256"},
      {"forged ES256", *Sign(JWSAlgorithm::kES256, with("es", ""), *ec_other_),
       "crypto/ecdsa: verification error"},
      {"forged RS256", *Sign(JWSAlgorithm::kRS256, with("rs", ""), *rsa_other_),
       "crypto/rsa: verification error"},
      {"tampered claims", tampered, "crypto/ecdsa: verification error"},
      {"aud a list", SignES(with("es", R"(,"aud":["a","b"])")),
       R"(json: cannot unmarshal array into claim "aud" of type string)"},
      {"float expiry", SignES(with("es", ",\"exp\":" + ahead + ".5")),
       "json: cannot unmarshal number " + ahead + ".5 into claim \"exp\" of type int64"},
      {"exponent time", SignES(with("es", R"(,"iat":1e9)")),
       R"(json: cannot unmarshal number 1000000000.0 into claim "iat" of type int64)"},
      {"text time", SignES(with("es", R"(,"nbf":"1")")),
       R"(json: cannot unmarshal string into claim "nbf" of type int64)"},
      {"unknown issuer", SignES(with("nobody", "")), "Auth server nobody not registered"},
      {"unknown key algorithm", B64(R"({"alg":"HS256"})") + "." + B64(with("hs", "")) + ".x",
       "Token provider returned public key with unknown algorithm HS256"},
      {"key that does not parse", SignES(with("bad", "")),
       "Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key"},
      {"two segments", B64(R"({"alg":"ES256"})") + "." + B64(with("es", "")),
       "token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    auto got = parser_.FromToken(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Subject, "user") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // The whole message is compared, so a token that fails for another reason than the one meant
      // does not pass.
      EXPECT_EQ(got.error().message(), "unable to parse token: " + c.error) << c.name;
    }
  }
}

TEST_F(ClaimsTest, TimeMovesOn) {
  const std::string token = SignES("{\"iss\":\"es\",\"exp\":" + std::to_string(Now() + 1) + "}");
  EXPECT_TRUE(parser_.FromToken(token).ok());
  // With the clock starting on a whole second, 1999 ms rounds down to 1 s, equal to "exp" and
  // still valid. One more millisecond makes it 2 s, which is past "exp" by 1s.
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(parser_.FromToken(token).ok());  // still the expiry's second
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(parser_.FromToken(token).error().message(),
            "unable to parse token: token is expired by 1s");
}

TEST_F(ClaimsTest, NoProvider) {
  Parser none(nullptr, clock_);
  // The token itself is good, so the missing provider is the one thing left to fail.
  EXPECT_EQ(none.FromToken(SignES(R"({"iss":"es"})")).error().message(),
            "unable to parse token: No token provider configured");
}

TEST_F(ClaimsTest, GatewayTokensNeedTheirType) {
  auto good = parser_.FromGatewayToken(
      SignES(R"({"iss":"es","sub":"gw1","type":"gateway","location_public":true})"));
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_TRUE(good->LocationPublic);
  EXPECT_FALSE(good->StatusPublic);
  // The capital G is enough to fail, although signature and issuer are good.
  auto bad = parser_.FromGatewayToken(SignES(R"({"iss":"es","sub":"gw1","type":"Gateway"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "Expected gateway token to have type 'gateway', but got 'Gateway'");
}

TEST_F(ClaimsTest, SignedRecordsReadBack) {
  Claims c;
  c.Issuer = "rs";
  c.Subject = "alice";
  c.ExpiresAt = Now() + 3600;
  c.Scope = {"apps:app1", "gateways:gw1"};
  c.Apps = {{"app1", {Right{"settings"}, Right{"devices"}}}};
  c.Gateways = {{"gw1", {Right{"gateway:delete"}}}};
  c.Username = "alice";
  // Angle brackets are characters that some JSON writers escape; either way they must read back
  // unchanged.
  c.Name = {"Alice", "<Doe>"};
  // Goes the full way: ToJSON, Sign, then the parser with the issuer's public key.
  auto got = parser_.FromToken(*Sign(JWSAlgorithm::kRS256, ToJSON(c), *rsa_));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Scope, c.Scope);
  EXPECT_EQ(got->Apps, c.Apps);
  EXPECT_EQ(got->Name.Last, "<Doe>");
  EXPECT_EQ(got->ExpiresAt, c.ExpiresAt);
  // Holds because "apps:app1" is in the scope and "devices" is among the rights of app1.
  EXPECT_TRUE(AppRight(&*got, "app1", Right{"devices"}));

  ComponentClaims k;
  k.Issuer = "es";
  k.Subject = "broker1";
  k.Type = "broker";
  ComponentClaims back;
  // FromToken gives Claims, so a component record goes through Verify directly.
  ASSERT_TRUE(parser_.Verify(*Sign(JWSAlgorithm::kES256, ToJSON(k), *ec_), back).ok());
  EXPECT_EQ(back.Type, "broker");
  EXPECT_EQ(back.Subject, "broker1");
  // Absent times and empty texts leave no trace in the output, not even a key.
  EXPECT_EQ(ToJSON(k), R"({"iss":"es","sub":"broker1","type":"broker"})");
}

TEST(Rights, ScopeAndRightsMustBothBeThere) {
  Claims c;
  c.Scope = {"apps:a", "gateways:g", "components:k", "apps:B"};
  // "a" has scope and rights, "z" just rights, and "B" just the scope.
  c.Apps = {{"a", {Right{"settings"}}}, {"z", {Right{"settings"}}}};
  c.Gateways = {{"g", {Right{"gateway:delete"}}}};
  c.Components = {{"k", {Right{"x"}}}};
  EXPECT_TRUE(AppRight(&c, "a", Right{"settings"}));
  EXPECT_FALSE(AppRight(&c, "a", Right{"devices"}));
  EXPECT_FALSE(AppRight(&c, "z", Right{"settings"}));  // rights without the scope
  EXPECT_FALSE(AppRight(&c, "B", Right{"settings"}));  // the scope without rights
  EXPECT_TRUE(AppAccess(&c, "B"));
  EXPECT_FALSE(AppAccess(&c, "b"));  // exact, case-sensitive
  // An empty id asks for a scope of exactly "apps:", which is not in the list.
  EXPECT_FALSE(AppAccess(&c, ""));
  EXPECT_TRUE(GatewayRight(&c, "g", Right{"gateway:delete"}));
  EXPECT_FALSE(GatewayRight(&c, "g", Right{"Gateway:delete"}));
  EXPECT_TRUE(ComponentRight(&c, "k", Right{"x"}));
  // "g" is in the scope as a gateway, and the prefix keeps it from counting as a component.
  EXPECT_FALSE(ComponentAccess(&c, "g"));
  EXPECT_TRUE(HasScope(&c, "apps:a"));
  // HasScope compares whole entries, so a shared beginning does not count.
  EXPECT_FALSE(HasScope(&c, "apps:"));
  for (bool got :
       {HasScope(nullptr, "apps:a"), AppAccess(nullptr, "a"), GatewayAccess(nullptr, "g"),
        ComponentAccess(nullptr, "k"), AppRight(nullptr, "a", Right{"settings"}),
        GatewayRight(nullptr, "g", Right{"gateway:delete"}),
        ComponentRight(nullptr, "k", Right{"x"})}) {
    EXPECT_FALSE(got);
  }
}

}  // namespace
}  // namespace crv::account::claims
