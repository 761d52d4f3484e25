/*
 * Runs Account and KeyExchange over HTTP against a local AccountServer, with a clock that the
 * tests move by hand and a log they can read back. The server's request count is what tells a
 * cached answer from a new exchange, or shows that a key was refused before anything was sent.
 * KeyExchangeTest adds a token cache to the AccountTest fixture, and every KeyExchange made in one
 * test shares it.
 */
#include "account/account.h"

#include <gtest/gtest.h>

#include "testing/accountserver/account_server.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"

namespace crv::account {
namespace {

using namespace std::chrono_literals;
using test::AccountServer;

// "http://127.0.0.1:port" with user information in front of the host.
std::string WithUser(const AccountServer& s, std::string_view userinfo) {
  return "http://" + std::string(userinfo) + "@127.0.0.1:" + std::to_string(s.port());
}

class AccountTest : public ::testing::Test {
 protected:
  // Hands out the address of clock_, so whatever is built from these options must not outlive the
  // fixture.
  Options options() { return {.logger = logs_.logger(), .clock = &clock_}; }

  AccountServer server_;
  test::LogCapture logs_;
  test::ManualClock clock_;
};

TEST_F(AccountTest, ExchangeGivesTokenAndExpiry) {
  server_.AddApp("app1", "crv.key1", "tok-1", 3600);
  auto account = Account::New(server_.url(), options());
  auto t = account.ExchangeAppKeyForToken("app1", "crv.key1");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->access_token, "tok-1");
  // Exact equality holds because the manual clock stands still during the request: 3600 s becomes
  // one hour.
  EXPECT_EQ(t->expiry, clock_.Wall() + 1h);
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"username\":\"app1\",\"password\":\"crv.key1\"}\n");
  EXPECT_EQ(seen[0].Header("Authorization"), "");  // Public until WithAuth

  auto wrong = account.ExchangeAppKeyForToken("app1", "crv.other");
  ASSERT_FALSE(wrong.ok());
  // The account server's own message reaches the caller unchanged.
  EXPECT_EQ(wrong.error().message(), "Invalid application credentials");
}

// No request is made here: the warning comes from New alone.
TEST_F(AccountTest, PlainHTTPIsWarnedAbout) {
  (void)Account::New(server_.url(), options());
  auto entries = logs_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kWarn);
  EXPECT_EQ(entries[0].fields, (decltype(entries[0].fields){{"server", server_.url()}}));

  // A second capture, since logs_ already holds the warning from above.
  test::LogCapture quiet;
  (void)Account::New("https://account.example", {.logger = quiet.logger()});
  EXPECT_TRUE(quiet.Entries().empty());
}

class KeyExchangeTest : public AccountTest {
 protected:
  KeyExchange Make(std::map<std::string, std::string> servers) {
    return KeyExchange(servers, "component-token", tokens_, options());
  }
  std::shared_ptr<cache::Cache> tokens_ = std::make_shared<cache::MemoryCache>();
};

TEST_F(KeyExchangeTest, BasicAuthFromTheURLAndTheMinuteMargin) {
  server_.RequireBasic("crv-user", "s3cret-pw");
  server_.AddApp("app1", "crv.key1", "tok-1", 3600);
  auto ex = Make({{"crv", WithUser(server_, "crv-user:s3cret-pw")}});
  EXPECT_EQ(*ex.Exchange("app1", "crv.key1"), "tok-1");
  EXPECT_EQ(*ex.Exchange("app1", "crv.key1"), "tok-1");
  // Two exchanges but one request: the second token came from the cache.
  EXPECT_EQ(server_.Count(), 1);
  // The user information goes as basic authentication, never in the URL.
  EXPECT_EQ(server_.Requests()[0].path, "/api/v2/applications/token");

  // 3600 s less 3539 s leaves 61 s, just over the margin.
  clock_.Advance(3600s - 61s);  // 61 s left: still good
  EXPECT_EQ(*ex.Exchange("app1", "crv.key1"), "tok-1");
  EXPECT_EQ(server_.Count(), 1);
  clock_.Advance(1s);  // 60 s left: exchanged again
  // The server now answers with another token, so "tok-2" below can only come from a new request.
  server_.AddApp("app1", "crv.key1", "tok-2", 3600);
  EXPECT_EQ(*ex.Exchange("app1", "crv.key1"), "tok-2");
  EXPECT_EQ(server_.Count(), 2);
}

TEST_F(KeyExchangeTest, BearerWithoutUserAndBareKeyOfTheOneServer) {
  server_.RequireBearer("component-token");
  server_.AddApp("app1", "crv.key1", "tok-1", 3600);
  auto ex = Make({{"crv", server_.url()}});
  auto got = ex.Exchange("app1", "key1");  // completed as "crv.key1"
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "tok-1");
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer component-token");
}

TEST_F(KeyExchangeTest, KeysGoOnlyToTheirIssuer) {
  AccountServer other;
  auto ex = Make({{"a", server_.url()}, {"b", other.url()}});
  struct Case {
    std::string key, want;
  } cases[] = {
      {"secret", "Auth server \"\" not registered"},  // a bare key among several servers
      {"c.secret", "Auth server \"c\" not registered"},
  };
  for (const auto& c : cases) {
    auto got = ex.Exchange("app1", c.key);
    ASSERT_FALSE(got.ok()) << c.key;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Neither server saw a request, so the keys were refused before any was chosen.
  EXPECT_EQ(server_.Count() + other.Count(), 0);
  EXPECT_EQ(Make({}).Exchange("app1", "secret").error().message(),
            "Auth server \"\" not registered");
}

TEST_F(KeyExchangeTest, BadCacheEntryFails) {
  // The entry's name must match the one Exchange builds, application ID, colon and full key.
  // Otherwise the lookup would miss and a request would go out, which the count of 0 at the end
  // rules out.
  ASSERT_TRUE(tokens_->Set("app1:crv.key1", "not json").ok());
  auto ex = Make({{"crv", server_.url()}});
  EXPECT_FALSE(ex.Exchange("app1", "crv.key1").ok());
  EXPECT_EQ(server_.Count(), 0);
}

// Every secret of an exchange, in every log output, on the good and the failing roads.
TEST_F(KeyExchangeTest, NoSecretIsLogged) {
  const std::string password = "pw-9f3a1c", key = "crv.key-77d2e1", token = "tok-a81b55";
  server_.RequireBasic("crv-user", password);
  server_.AddApp("app1", key, token, 3600);
  // Makes the server's answers carry a warning, so that the client has something to log on the
  // good road.
  server_.SetWarning(R"(299 - "deprecated client")");
  auto ex = Make({{"crv", WithUser(server_, "crv-user:" + password)}});
  ASSERT_EQ(*ex.Exchange("app1", key), token);
  // The refused key contains the password, so logging that key would be caught by the search for
  // the password below.
  EXPECT_FALSE(ex.Exchange("app1", "crv.wrong-" + password).ok());
  // The redirect target contains the key, so logging the Location would show it. The next call
  // uses app2 because app1's token is cached and would be returned without a request.
  server_.Script("/api/v2/applications/token",
                 {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/" + key}}});
  EXPECT_FALSE(ex.Exchange("app2", key).ok());

  const std::string all = logs_.All();
  // Shows that both warnings were captured; without this the search for secrets could pass on an
  // empty log.
  ASSERT_NE(all.find("Got server warning"), std::string::npos);
  ASSERT_NE(all.find("plain HTTP"), std::string::npos);
  for (const std::string& secret : {password, key, token, std::string("Y3J2LXVzZXI6")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

}  // namespace
}  // namespace crv::account
