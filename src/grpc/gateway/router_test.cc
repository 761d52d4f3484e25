/*
 * Checks route choice, the 405 and 404 answers, and pattern refusal by calling the router
 * directly, with no socket. Handlers made by Named write their own name and matched values into
 * the body, so a test can tell from the answer which route ran and what it captured.
 */
#include "grpc/gateway/router.h"

#include <gtest/gtest.h>

#include <string>

namespace crv::rpc::gateway {
namespace {

// Each route answers with its name and the values it matched.
RouteHandler Named(std::string name) {
  return [name](Request&, const PathValues& v, Response& r) {
    std::string text = name;
    // Only variables called "a" and "b" are reported, in this fixed order; one the route lacks
    // adds nothing.
    for (const char* k : {"a", "b"}) {
      if (const std::string_view* x = v.Get(k))
        text += std::string(" ") + k + "=" + std::string(*x);
    }
    r.Text(200, text);
  };
}

// The request carries just a method and a path, the two fields the router itself reads.
Response Serve(const Router& router, std::string method, std::string path) {
  Request q;
  q.method = std::move(method);
  q.path = std::move(path);
  Response r;
  router.Serve(q, r);
  return r;
}

TEST(RouterTest, FirstMatchOfTheMethodThen405Then404) {
  Router router;
  ASSERT_TRUE(router.Handle("GET", "/x/{a}", Named("one")).ok());
  ASSERT_TRUE(router.Handle("GET", "/x/{a}/y/{b}", Named("two")).ok());
  ASSERT_TRUE(router.Handle("GET", "/x/lit", Named("shadowed")).ok());
  ASSERT_TRUE(router.Handle("POST", "/p", Named("post")).ok());

  struct Case {
    const char *method, *path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/x/1", 200, "one a=1"},
      {"GET", "/x/lit", 200, "one a=lit"},  // the first added wins
      {"GET", "/x/1/y/2", 200, "two a=1 b=2"},
      {"GET", "/x/", 404, "Not Found"},  // a variable is never empty
      {"GET", "/x/1/y", 404, "Not Found"},
      {"GET", "/x//y/2", 404, "Not Found"},
      {"GET", "/nothing", 404, "Not Found"},
      {"GET", "/p", 405, "Method Not Allowed"},
      {"HEAD", "/x/1", 405, "Method Not Allowed"},  // no GET route serves HEAD
      {"DELETE", "/x/1/y/2", 405, "Method Not Allowed"},
      {"DELETE", "/p/q", 404, "Not Found"},
  };
  for (const Case& c : cases) {
    Response r = Serve(router, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

// The same two overlapping patterns as above, with the order turned: "/x/lit" now reaches the
// later literal route, while "/x/other" fails there and falls through to the variable one.
TEST(RouterTest, LastMatchWinsPutsLaterRoutesFirst) {
  Router router(/*last_match_wins=*/true);
  ASSERT_TRUE(router.Handle("GET", "/x/{a}", Named("one")).ok());
  ASSERT_TRUE(router.Handle("GET", "/x/lit", Named("two")).ok());
  EXPECT_EQ(Serve(router, "GET", "/x/lit").body, "two");
  EXPECT_EQ(Serve(router, "GET", "/x/other").body, "one a=other");
}

TEST(RouterTest, MalformedPatternsAreRefused) {
  Router router;
  for (const char* p : {"", "x", "/a//b", "/{a", "/a}", "/{}", "/{a}b}", "/a{b}"}) {
    EXPECT_FALSE(router.Handle("GET", p, Named("x")).ok()) << p;
  }
  // No part of a refused pattern may stay behind as a route: a leftover one that matched "/a"
  // would change this 404.
  EXPECT_EQ(Serve(router, "GET", "/a").status, 404);
}

}  // namespace
}  // namespace crv::rpc::gateway
