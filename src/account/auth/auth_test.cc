/*
 * Checks which Authorization header each strategy puts on a request, before and after WithScope.
 * AuthorizationOf decorates an empty request and reads the header back, so the tests compare its
 * text. The scoped case runs against a fake account server, which stands in for the one that
 * narrows tokens.
 */
#include "account/auth/auth.h"

#include <gtest/gtest.h>

#include "account/tokens/tokens.h"
#include "testing/accountserver/account_server.h"

namespace crv::account::auth {
namespace {

using utils::httpclient::HeaderValue;
using utils::httpclient::Request;

std::string AuthorizationOf(const Strategy& s) {
  Request r;
  s.DecorateRequest(r);
  return std::string(HeaderValue(r.headers, "Authorization"));
}

TEST(Strategies, Decorate) {
  EXPECT_EQ(AuthorizationOf(*Public()), "");
  EXPECT_EQ(AuthorizationOf(*Public()->WithScope("apps:a")), "");
  EXPECT_EQ(AuthorizationOf(*BasicAuth("Aladdin", "open sesame")),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(AuthorizationOf(*BasicAuth("u", "p")->WithScope("x")), "Basic dTpw");
  EXPECT_EQ(AuthorizationOf(*AccessToken("tok")), "Bearer tok");
}

TEST(Strategies, ScopedTokenComesFromTheManager) {
  test::AccountServer server;
  auto scoped = AccessToken("tok", tokens::HTTPManager(server.url(), "tok", tokens::NullStore()))
                    ->WithScope("apps:a");
  // "Bearer " shows twice: the strategy adds the first, and the rest is the token the fake server
  // gave.
  EXPECT_EQ(AuthorizationOf(*scoped), "Bearer Bearer tok|apps:a");
  // A manager that cannot narrow leaves the whole token.
  server.Script("/users/restrict-token", {.status = 500});
  // The same strategy object answers differently now, so narrowing happens when a request is
  // decorated, not once in WithScope.
  EXPECT_EQ(AuthorizationOf(*scoped), "Bearer tok");
  // Without an account server the default manager cannot narrow either.
  EXPECT_EQ(AuthorizationOf(*AccessToken("tok")->WithScope("apps:a")), "Bearer tok");
}

}  // namespace
}  // namespace crv::account::auth
