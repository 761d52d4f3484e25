#include "account/tokens/tokens.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "testing/accountserver/account_server.h"

namespace crv::account::tokens {
namespace {

using namespace std::chrono_literals;
using test::AccountServer;

// Get and Set are const in the interface, so the map, the recorded TTL and the mutex are mutable.
struct MapStore : TokenStore {
  mutable std::mutex mu;
  mutable std::map<std::string, std::string> tokens;
  mutable std::chrono::seconds last_ttl{0};
  Result<std::string> Get(std::string_view parent, std::string_view scope) const override {
    std::lock_guard lock(mu);
    auto it = tokens.find(std::string(parent) + "|" + std::string(scope));
    // A miss is an empty string, not an error.
    return it == tokens.end() ? std::string() : it->second;
  }
  Status Set(std::string_view parent, const std::vector<std::string>& scopes,
             std::string_view token, std::chrono::seconds ttl) const override {
    std::lock_guard lock(mu);
    // Only the first scope goes into the key: {"a"} under "p" is stored as "p|a", just as Get
    // builds it. An empty list makes at() throw.
    tokens[std::string(parent) + "|" + scopes.at(0)] = std::string(token);
    last_ttl = ttl;
    return {};
  }
};

TEST(RestrictScope, SendsTheScopesAsBearer) {
  AccountServer server;
  auto got = RestrictScope(server.url(), "parent", {"apps:a", "apps:<b>"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "Bearer parent|apps:a|apps:<b>");  // what the stand-in narrows to
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/users/restrict-token");
  // Compared byte for byte, including the escaped angle brackets and the final newline.
  EXPECT_EQ(seen[0].body, "{\"scope\":[\"apps:a\",\"apps:\\u003cb\\u003e\"]}\n");

  server.Script("/users/restrict-token", {.status = 403, .body = R"({"code":403,"error":"No"})"});
  EXPECT_EQ(RestrictScope(server.url(), "parent", {"x"}).error().message(), "No");
}

TEST(HTTPManager, AsksTheStoreFirstAndKeepsWhatItGot) {
  AccountServer server;
  auto store = std::make_shared<MapStore>();
  auto m = HTTPManager(server.url(), "parent", store);
  EXPECT_EQ(*m->TokenForScope("apps:a"), "Bearer parent|apps:a");
  EXPECT_EQ(*m->TokenForScope("apps:a"), "Bearer parent|apps:a");
  EXPECT_EQ(server.Count(), 1);
  EXPECT_EQ(store->last_ttl, 1h);
  // NullStore kept nothing from the calls above, so this manager has to ask the server and the
  // count goes from 1 to 2.
  EXPECT_EQ(*HTTPManager(server.url(), "parent", NullStore())->TokenForScope("apps:a"),
            "Bearer parent|apps:a");
  EXPECT_EQ(server.Count(), 2);
}

}  // namespace
}  // namespace crv::account::tokens
