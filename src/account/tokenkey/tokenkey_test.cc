/*
 * Exercises the key providers against scripted local account servers, and the cache of parsed keys
 * with freshly generated EC keys. Request counts on the server show whether an answer came from
 * the cache, from a remembered failure or from a new fetch. A manual clock moves the back-off
 * forward without waiting, and temporary directories let a test remove the key file or reopen the
 * cache as after a restart. The function-based provider is checked through a log of its calls.
 */
#include "account/tokenkey/tokenkey.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/accountserver/account_server.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "utils/security/keys.h"

namespace crv::account::tokenkey {
namespace {

using namespace std::chrono_literals;
using test::AccountServer;

// Builds the JSON that a server would serve. Only line breaks are escaped, which is enough for PEM
// text, as it holds no quotes or backslashes.
std::string KeyJSON(std::string_view pem) {
  std::string j = "{\"algorithm\":\"ES256\",\"key\":\"";
  for (char c : pem) j += c == '\n' ? std::string("\\n") : std::string(1, c);
  return j + "\"}";
}

std::string NewPEM() {
  // A new key pair is generated on each call, so tests can tell an old key from its replacement by
  // comparing the text.
  utils::security::PrivateKey key(EVP_EC_gen("P-256"));
  return *utils::security::PublicPEM(key);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records which keys are read, to show that a name reaches no cache unless it is configured.
struct SpyCache : cache::Cache {
  // Mutable because Get is const in the cache interface, yet has to record the name.
  mutable std::vector<std::string> reads;
  cache::MemoryCache inner;
  Result<std::string> Get(std::string_view key) const override {
    reads.emplace_back(key);
    return inner.Get(key);
  }
  Status Set(std::string_view key, std::string_view bytes) override {
    return inner.Set(key, bytes);
  }
};

// While an account server fails, its key is asked for once per back-off, not once per call.
TEST(HTTPProvider, AFailedFetchIsRememberedForTheBackOff) {
  AccountServer server;
  server.SetKey(KeyJSON(NewPEM()));
  // The 503 is scripted for one request only; the next request to reach the server gets the key
  // set above.
  server.Script("/key", {.status = 503}, 1);
  test::ManualClock clock;
  auto p =
      HTTPProvider({{"crv", server.url()}}, std::make_shared<cache::MemoryCache>(), {}, clock, 10s);
  EXPECT_FALSE(p->Update().ok());  // the start-up fetch
  // The middle round asks for a renewal, which must also be answered from the remembered failure:
  // the count below stays at the one request made by Update.
  for (bool renew : {false, true, false}) {
    auto got = p->Get("crv", renew);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("503"), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(server.Count("/key"), 1);
  clock.Advance(9s);
  EXPECT_FALSE(p->Get("crv", false).ok());
  EXPECT_EQ(server.Count("/key"), 1);
  // This brings the age of the failure from 9 s to exactly 10 s, the first moment at which a new
  // request is allowed.
  clock.Advance(1s);
  EXPECT_TRUE(p->Get("crv", false).ok());
  EXPECT_EQ(server.Count("/key"), 2);
}

TEST(HTTPProvider, FetchesOnceThenAnswersFromMemory) {
  AccountServer server;
  const std::string pem = NewPEM();
  server.SetKey(KeyJSON(pem));
  test::TempDir tmp;
  auto p = HTTPProvider({{"crv", server.url()}},
                        cache::WriteThroughCacheWithFormat(tmp.path(), "auth-%s.pub"));
  auto first = p->Get("crv", false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->algorithm, "ES256");
  EXPECT_EQ(first->key, pem);
  // The file holds the JSON as served, not a bare PEM key.
  EXPECT_EQ(Slurp(tmp.Path("auth-crv.pub")), KeyJSON(pem));
  // With the file gone, the next Get can only succeed from memory, and the unchanged count shows
  // that it did not fetch.
  std::filesystem::remove(tmp.Path("auth-crv.pub"));
  ASSERT_TRUE(p->Get("crv", false).ok());
  EXPECT_EQ(server.Count("/key"), 1);

  // Renewing always fetches.
  const std::string next = NewPEM();
  server.SetKey(KeyJSON(next));
  EXPECT_EQ(p->Get("crv", true)->key, next);
  EXPECT_EQ(server.Count("/key"), 2);
  // The renewed key has replaced the cached one, so a plain Get returns it without a third
  // request.
  EXPECT_EQ(p->Get("crv", false)->key, next);
  EXPECT_EQ(server.Count("/key"), 2);
}

TEST(HTTPProvider, RestartReadsTheKeyFile) {
  AccountServer server;
  const std::string pem = NewPEM();
  server.SetKey(KeyJSON(pem));
  test::TempDir tmp;
  ASSERT_TRUE(HTTPProvider({{"crv", server.url()}},
                           cache::WriteThroughCacheWithFormat(tmp.path(), "auth-%s.pub"))
                  ->Get("crv", false)
                  .ok());
  ASSERT_EQ(server.Count("/key"), 1);

  // A new cache over the same directory starts with empty memory, so its first Get has to read the
  // file that the first provider left.
  auto restarted = HTTPProvider({{"crv", server.url()}},
                                cache::WriteThroughCacheWithFormat(tmp.path(), "auth-%s.pub"));
  EXPECT_EQ(restarted->Get("crv", false)->key, pem);
  std::filesystem::remove(tmp.Path("auth-crv.pub"));
  EXPECT_EQ(restarted->Get("crv", false)->key, pem);  // kept in memory
  EXPECT_EQ(server.Count("/key"), 1);
}

TEST(HTTPProvider, UpdateStopsAtTheFirstFailure) {
  AccountServer a, b, c;
  const std::string old_a = NewPEM(), old_c = NewPEM(), new_a = NewPEM();
  auto mem = std::make_shared<cache::MemoryCache>();
  // Old keys are seeded for a and c, so that the reads after Update show which of them was
  // replaced. Nothing is seeded for b.
  ASSERT_TRUE(mem->Set("a", KeyJSON(old_a)).ok());
  ASSERT_TRUE(mem->Set("c", KeyJSON(old_c)).ok());
  a.SetKey(KeyJSON(new_a));
  b.Script("/key", {.status = 500, .body = "{}"});
  c.SetKey(KeyJSON(NewPEM()));
  // Servers are visited in the order of their IDs.
  auto p = HTTPProvider({{"a", a.url()}, {"b", b.url()}, {"c", c.url()}}, mem);
  Status s = p->Update();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "500 Internal Server Error");
  // The update of a stays in place although b failed after it; c still has its seeded key and its
  // server saw no request.
  EXPECT_EQ(p->Get("a", false)->key, new_a);
  EXPECT_EQ(p->Get("c", false)->key, old_c);
  EXPECT_EQ(c.Count(), 0);

  // A renewing Get whose fetch fails does not fall back on the cached key.
  auto renewed = p->Get("b", true);
  // The failure that Update recorded for b is still within the default back-off of 10 s, so the
  // same message comes back.
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error().message(), "500 Internal Server Error");
}

TEST(HTTPProvider, UnconfiguredIssuerReadsNoCache) {
  auto spy = std::make_shared<SpyCache>();
  // The address is never contacted: an ID that is not configured is turned down before the cache
  // or the network is used.
  auto p = HTTPProvider({{"crv", "http://127.0.0.1:1"}}, spy);
  for (std::string_view id : {"other", "../../etc/passwd", ""}) {
    auto got = p->Get(id, false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Auth server " + std::string(id) + " not registered");
  }
  EXPECT_TRUE(spy->reads.empty());
}

TEST(HTTPProvider, SilentServerTimesOut) {
  AccountServer server;
  server.Script("/key", {.status = 200, .delay = 5s});
  auto p = HTTPProvider({{"crv", server.url()}}, std::make_shared<cache::MemoryCache>(),
                        {.timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto got = p->Get("crv", false);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("Timeout"), std::string::npos) << got.error().message();
  // The bound lies between the 200 ms timeout and the 5 s delay, which leaves room for a slow
  // machine and still proves that the answer was not awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HTTPProvider, AnswersOverOneMebibyteFail) {
  AccountServer server;
  // 1 << 20 is 1048576, so this body of 1048577 bytes is one byte over the limit. No options are
  // passed, so the limit is the default one.
  server.Script("/key", {.status = 200, .body = std::string((1 << 20) + 1, ' ')});
  auto p = HTTPProvider({{"crv", server.url()}}, std::make_shared<cache::MemoryCache>());
  auto got = p->Get("crv", false);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("answer larger than 1048576 bytes"), std::string::npos)
      << got.error().message();
}

TEST(FuncProvider, PassesRenewAndStopsUpdateAtTheFirstFailure) {
  std::vector<std::pair<std::string, bool>> calls;
  auto ok = [&](std::string id) {
    // The ID is captured by value because the parameter of the outer lambda is gone by the time
    // the function is called.
    return [&calls, id](bool renew) -> Result<TokenKey> {
      calls.emplace_back(id, renew);
      return TokenKey{"ES256", id};
    };
  };
  auto p = FuncProvider({{"a", ok("a")},
                         {"b",
                          [&](bool) -> Result<TokenKey> {
                            calls.emplace_back("b", true);
                            return utils::errors::New("no key");
                          }},
                         {"c", ok("c")}});
  EXPECT_EQ(p->Get("a", false)->key, "a");
  EXPECT_EQ(p->Get("x", false).error().message(), "Auth server x not registered");
  // Drops the entry that Get("a", false) logged, so that the final comparison covers Update alone.
  calls.clear();
  Status s = p->Update();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "no key");
  // Update passes renew as true, and the absence of c shows that it stopped at b.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
}

TEST(ParsedKeys, ParsesEachKeyOnce) {
  ParsedKeys keys;
  const std::string pem = NewPEM();
  auto one = keys.Get(utils::security::JWSAlgorithm::kES256, pem);
  auto two = keys.Get(utils::security::JWSAlgorithm::kES256, pem);
  ASSERT_TRUE(one.ok() && two.ok());
  // Equal pointers mean that the second call returned the stored key and did not parse the text
  // again.
  EXPECT_EQ(one->get(), two->get());
  // The same text for the other algorithm is another key, and an EC key is no RSA key.
  EXPECT_FALSE(keys.Get(utils::security::JWSAlgorithm::kRS256, pem).ok());
  EXPECT_FALSE(keys.Get(utils::security::JWSAlgorithm::kES256, "garbage").ok());
}

}  // namespace
}  // namespace crv::account::tokenkey
