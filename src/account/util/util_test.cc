#include "account/util/util.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/accountserver/account_server.h"
#include "testing/logcapture/log_capture.h"

namespace crv::account::util {
namespace {

using namespace std::chrono_literals;
using test::AccountServer;

constexpr std::string_view kPath = "/api/v2/applications/token";

// The client logs into logs_, which is declared before it because client_ is initialised from
// logs_.logger().
class UtilTest : public ::testing::Test {
 protected:
  Result<std::string> Post(const auth::Strategy& strategy) {
    return POST(client_, server_.url(), strategy, kPath, "{}\n");
  }
  Result<std::string> Post() { return Post(*auth::BasicAuth("app", "secret-pw")); }

  AccountServer server_;
  test::LogCapture logs_;
  Client client_{logs_.logger()};
};

TEST_F(UtilTest, GoneIsDeprecatedWhateverTheBody) {
  // The body is a well-formed error record, so seeing the fixed text proves that 410 is decided
  // before the body is read.
  server_.Script(std::string(kPath), {.status = 410, .body = R"({"code":7,"error":"x"})"});
  EXPECT_EQ(Post().error().message(),
            "API deprecated by Corvane account server, please update your client");
}

TEST_F(UtilTest, ErrorAnswers) {
  struct Case {
    int status;
    // In turn: a zero code and empty text fall back to the status and reason phrase, a body that
    // is not JSON does the same, a full record gives its own text, and a missing code does not
    // spoil the text.
    std::string body, want;
  } cases[] = {
      {403, R"({"code":0,"error":""})", "Forbidden"},
      {500, "<html>oops</html>", "Internal Server Error"},
      {401, R"({"code":401,"error":"Invalid application credentials"})",
       "Invalid application credentials"},
      {404, R"({"error":"No such app"})", "No such app"},
  };
  for (const auto& c : cases) {
    server_.ClearScripts();
    server_.Script(std::string(kPath), {.status = c.status, .body = c.body});
    EXPECT_EQ(Post().error().message(), c.want) << c.status << " " << c.body;
  }
}

TEST_F(UtilTest, FollowsRedirectsOnItsOwnServerWithCredentials) {
  // Two hops with different rules: the 308 must repeat the POST, and the 302 after it must turn
  // into a GET.
  server_.Script(std::string(kPath), {.status = 308, .headers = {{"Location", "/v3/token"}}});
  server_.Script("/v3/token", {.status = 302, .headers = {{"Location", "/v3/final"}}});
  server_.Script("/v3/final", {.status = 200, .body = "ok"});
  auto got = Post();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "ok");
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");  // 308 keeps the method and the body
  EXPECT_EQ(seen[1].body, "{}\n");
  EXPECT_EQ(seen[2].method, "GET");  // 302 does not
  EXPECT_EQ(seen[2].body, "");
  for (const auto& r : seen) {
    // Each hop must carry the same credentials as the first request, since the redirects stay on
    // one origin.
    EXPECT_EQ(r.Header("Authorization"), seen[0].Header("Authorization"));
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(UtilTest, RedirectsElsewhereAreRefused) {
  // A second real server, so that a request which did leave the first one would be counted rather
  // than fail to connect.
  AccountServer other;
  const std::string there = other.url() + "/steal";
  // What each Location would resolve to lies off the server, or would if glued to its URL.
  struct Case {
    int status;
    std::string location, want;
  } cases[] = {
      {307, there, "Unexpected 307 redirection to " + there},
      {302, there, "Unexpected 302 redirection to " + there},
      {301, "https://127.0.0.1:" + std::to_string(server_.port()) + "/x",
       "Unexpected 301 redirection to https://127.0.0.1:" + std::to_string(server_.port()) + "/x"},
      {307, server_.url() + "@127.0.0.1:" + std::to_string(other.port()) + "/steal",
       "Unexpected 307 redirection to " + server_.url() +
           "@127.0.0.1:" + std::to_string(other.port()) + "/steal"},
      {303, "//127.0.0.1:" + std::to_string(other.port()) + "/steal",
       "Unexpected 303 redirection to //127.0.0.1:" + std::to_string(other.port()) + "/steal"},
  };
  // The cases vary in port, in scheme alone, in a host placed after "@", and in a Location that
  // leaves out the scheme. Each message must repeat the Location unchanged.
  for (const auto& c : cases) {
    server_.ClearScripts();
    server_.Script(std::string(kPath), {.status = c.status, .headers = {{"Location", c.location}}});
    EXPECT_EQ(Post().error().message(), c.want) << c.location;
  }
  // A count of zero shows that the refusal came before anything was sent to the other server.
  EXPECT_EQ(other.Count(), 0);

  // "@host" is a path on the server itself, not a way to another host.
  server_.ClearScripts();
  server_.Script(
      std::string(kPath),
      {.status = 307, .headers = {{"Location", "@127.0.0.1:" + std::to_string(other.port())}}});
  EXPECT_EQ(Post().error().message(), "Not found");
  EXPECT_EQ(other.Count(), 0);
}

TEST_F(UtilTest, SixRedirectsAreTooMany) {
  // Builds the chain kPath, /r1 to /r5, each pointing to the next, which makes six redirects. The
  // last one, to /r6, is refused before it is requested, hence six requests and not seven.
  for (int i = 0; i < 6; ++i) {
    server_.Script(i == 0 ? std::string(kPath) : "/r" + std::to_string(i),
                   {.status = 302, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  server_.Script("/r6", {.status = 200, .body = "ok"});
  EXPECT_EQ(Post().error().message(), "Maximum number of redirects reached");
  EXPECT_EQ(server_.Count(), 6);

  // Five are followed.
  server_.ClearScripts();
  // Starting at 1 makes the chain one shorter: kPath leads to /r2, and /r2 to /r5 lead on to /r6,
  // five redirects in all.
  for (int i = 1; i < 6; ++i) {
    server_.Script(i == 1 ? std::string(kPath) : "/r" + std::to_string(i),
                   {.status = 302, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  server_.Script("/r6", {.status = 200, .body = "ok"});
  EXPECT_EQ(*Post(), "ok");
}

TEST_F(UtilTest, TemporaryRedirectWithoutLocationRepeatsAtTheServer) {
  // With no Location the 307 is handled in PerformRequestBody, which repeats the call at the bare
  // server URL, seen by the server as "/".
  server_.Script(std::string(kPath), {.status = 307});
  server_.Script("/", {.status = 307});
  EXPECT_EQ(Post().error().message(), "Reached maximum number of redirects");
  EXPECT_EQ(server_.Count(std::string(kPath)), 1);
  // redirects_left starts at 5 and each repeat takes one. The answer to the fifth repeat finds it
  // at 0 and ends the call.
  EXPECT_EQ(server_.Count("/"), 5);  // the repeats
}

TEST_F(UtilTest, OtherRedirectsWithoutLocationFail) {
  server_.Script(std::string(kPath), {.status = 302});
  // The message ends in a space because the empty Location is still formatted into it.
  EXPECT_EQ(Post().error().message(), "Unexpected 302 redirection to ");
}

// The last case is exactly eight characters, the shortest header that is logged, and its text is
// empty.
TEST_F(UtilTest, ServerWarnings) {
  struct Case {
    std::string header;
    bool logged;
    std::string code, message;
  } cases[] = {
      {R"(299 - "Update your client")", true, "299", "Update your client"},
      {"299 - x", false, "", ""},  // seven characters
      {"199 - \"\"", true, "199", ""},
  };
  for (const auto& c : cases) {
    // A fresh capture and client per case keep the entry count to that case alone.
    test::LogCapture logs;
    Client client{logs.logger()};
    server_.ClearScripts();
    server_.Script(std::string(kPath), {.status = 200, .headers = {{"Warning", c.header}}});
    ASSERT_TRUE(POST(client, server_.url(), *auth::Public(), kPath, "{}").ok());
    auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), c.logged ? 1u : 0u) << c.header;
    if (!c.logged) continue;
    EXPECT_EQ(entries[0].level, log::Level::kWarn);
    EXPECT_EQ(entries[0].message, "Got server warning. Make sure the client is up to date.");
    EXPECT_EQ(entries[0].fields,
              (decltype(entries[0].fields){{"code", c.code}, {"message", c.message}}));
  }
}

TEST_F(UtilTest, ExtraHeadersNeverCarryAuthorization) {
  // The upper-case spelling checks that the name is matched without regard to case, while the
  // second header shows that others still go through.
  client_.headers = {{"AUTHORIZATION", "Bearer injected"}, {"x-trace-id", "t1"}};
  server_.Script(std::string(kPath), {.status = 200});
  ASSERT_TRUE(Post(*auth::AccessToken("strategy-token")).ok());
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer strategy-token");
  EXPECT_EQ(seen[0].Header("X-Trace-Id"), "t1");

  ASSERT_TRUE(Post(*auth::Public()).ok());
  // Without a strategy token the header must be absent, so the injected value cannot fill the gap
  // either. Index 1 is the second request, as the record was not cleared.
  EXPECT_EQ(server_.Requests()[1].Header("Authorization"), "");
}

TEST_F(UtilTest, SilentServerTimesOut) {
  // The 3 s bound below lies between the 200 ms time-out and the 5 s delay, so only a call ended
  // by the time-out passes, with ample room for a slow machine.
  server_.Script(std::string(kPath), {.status = 200, .delay = 5s});
  client_.options.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = Post();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("Timeout"), std::string::npos) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace crv::account::util
