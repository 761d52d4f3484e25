#include "utils/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/accountserver/account_server.h"

namespace crv::utils::httpclient {
namespace {

using namespace std::chrono_literals;
using test::AccountServer;

TEST(HTTPClient, AnswersRedirectsWithoutFollowing) {
  AccountServer server;
  server.Script("/a", {.status = 302, .headers = {{"Location", "/b"}}});
  auto r = Do({.url = server.url() + "/a", .headers = {{"Authorization", "Bearer s"}}}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->reason, "Found");
  EXPECT_EQ(HeaderValue(r->headers, "location"), "/b");
  EXPECT_EQ(server.Count(), 1);
}

TEST(HTTPClient, SilentServerTimesOut) {
  AccountServer server;
  server.Script("/slow", {.status = 200, .delay = 5s});
  const auto start = std::chrono::steady_clock::now();
  auto r = Do({.url = server.url() + "/slow"}, {.timeout = 300ms});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("Timeout"), std::string::npos) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HTTPClient, ErrorsShowNoUserInformation) {
  auto r = Do({.url = "http://user:pw-5e1f@127.0.0.1:1/key"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("pw-5e1f"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("GET http://127.0.0.1:1/key: "), std::string::npos)
      << r.error().message();
}

TEST(HTTPClient, CapsTheAnswer) {
  AccountServer server;
  server.Script("/big", {.status = 200, .body = std::string(2000, 'x')});
  auto r = Do({.url = server.url() + "/big"}, {.max_body = 1000});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("answer larger than 1000 bytes"), std::string::npos);
  auto ok = Do({.url = server.url() + "/big"}, {.max_body = 2000});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body.size(), 2000u);
}

TEST(HTTPClient, RefusesOtherSchemesAndHeaderInjection) {
  EXPECT_FALSE(Do({.url = "file:///etc/hostname"}, {}).ok());
  EXPECT_FALSE(Do({.url = "gopher://127.0.0.1:1/"}, {}).ok());
  // No scheme is guessed: this is no request to a host named "users".
  EXPECT_EQ(Do({.url = "/users/restrict-token"}, {}).error().message(),
            "parse \"/users/restrict-token\": Bad scheme");
  AccountServer server;
  auto r = Do({.url = server.url() + "/key", .headers = {{"X-A", "v\r\nX-Evil: 1"}}}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.Count(), 0);
}

TEST(HTTPClient, FollowKeepsAuthorizationOnItsOwnOrigin) {
  AccountServer home, other;
  home.Script("/start", {.status = 303, .headers = {{"Location", "/next"}}});
  home.Script("/next", {.status = 307, .headers = {{"Location", other.url() + "/end"}}});
  other.Script("/end", {.status = 200, .body = "done"});
  auto r = Follow({.method = "POST",
                   .url = home.url() + "/start",
                   .headers = {{"Authorization", "Bearer secret"}},
                   .body = "{}"},
                  {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "done");
  auto mine = home.Requests();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[1].method, "GET");  // a 303 turns the POST into a GET
  EXPECT_EQ(mine[1].Header("Authorization"), "Bearer secret");
  auto theirs = other.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].Header("Authorization"), "");
}

TEST(HTTPClient, FollowStopsAtItsLimit) {
  AccountServer server;
  server.Script("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  auto r = Follow({.url = server.url() + "/loop"}, {}, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stopped after 3 redirects");
  EXPECT_EQ(server.Count(), 4);
}

TEST(HTTPClient, OriginsAndResolution) {
  EXPECT_EQ(*OriginOf("http://Example.COM/x"), (Origin{"http", "example.com", 80}));
  EXPECT_EQ(*OriginOf("https://a.b:8443"), (Origin{"https", "a.b", 8443}));
  // A user part moves the host, which is why next URLs are resolved, not glued together.
  EXPECT_EQ(OriginOf("http://127.0.0.1:1@evil.example/x")->host, "evil.example");
  EXPECT_EQ(*Resolve("http://h:1/a/b", "@evil.example/x"), "http://h:1/a/@evil.example/x");
  EXPECT_EQ(*Resolve("http://h:1/a/b", "//other/x"), "http://other/x");
}

}  // namespace
}  // namespace crv::utils::httpclient
