/*
 * Checks how an issuer is read from a key and how a key without one is resolved. The second test
 * runs a table of cases against maps of two, one or no servers and compares both the issuer and
 * the key handed on.
 */
#include "account/keys/keys.h"

#include <gtest/gtest.h>

namespace crv::account::keys {
namespace {

TEST(Keys, Issuer) {
  EXPECT_EQ(KeyIssuer("crv-account.secret"), "crv-account");
  EXPECT_EQ(KeyIssuer(".secret"), "");
  EXPECT_EQ(KeyIssuer("a.b.c"), "");
  EXPECT_EQ(KeyIssuer("secret"), "");
  EXPECT_EQ(KeyIssuer(""), "");
}

TEST(Keys, KeyWithoutIssuerGoesOnlyToTheOneServer) {
  const std::map<std::string, std::string> one = {{"crv", "https://account.example"}};
  const std::map<std::string, std::string> two = {{"a", "https://a.example"},
                                                  {"b", "https://b.example"}};
  struct Case {
    const std::map<std::string, std::string>* servers;
    std::string_view key;
    IssuedKey want;
  } cases[] = {
      {&one, "secret", {"crv", "crv.secret"}},
      {&one, "other.secret", {"other", "other.secret"}},
      // Among several servers a bare key names none of them: no secret is sent on a guess.
      {&two, "secret", {"", "secret"}},
      {&two, "b.secret", {"b", "b.secret"}},
      {nullptr, "secret", {"", "secret"}},
  };
  // A null pointer in the table means that no servers are configured; ResolveKey takes a
  // reference, so this empty map is passed instead.
  const std::map<std::string, std::string> none;
  for (const auto& c : cases) {
    IssuedKey got = ResolveKey(c.key, c.servers ? *c.servers : none);
    EXPECT_EQ(got.issuer, c.want.issuer) << c.key;
    EXPECT_EQ(got.key, c.want.key) << c.key;
  }
}

}  // namespace
}  // namespace crv::account::keys
