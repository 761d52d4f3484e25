/*
 * Drives each wrapper with a hand-built request and looks at what arrives behind it. A recording
 * handler sits innermost and turns the request's headers into call metadata the way the gateway
 * does, so the tests compare metadata and not raw headers. Refusals are recognised by that handler
 * not having been called and by the response left behind. The last test stacks the wrappers in two
 * orders to show what the order changes.
 */
#include "core/proxy/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "grpc/gateway/call_setup.h"
#include "testing/logcapture/log_capture.h"

namespace crv::core::proxy {
namespace {

using rpc::gateway::Request;
using rpc::gateway::Response;

// The innermost handler: what the call would get as metadata.
struct Seen {
  int calls = 0;
  std::string token, key, offset, limit;
  // The handler keeps a pointer to this object, so the Seen must outlive every call made through
  // it.
  Handler handler() {
    return [this](Request& q, Response& r) {
      ++calls;
      auto setup = rpc::gateway::FromHeaders(q);
      ASSERT_TRUE(setup.ok());
      auto get = [&](const char* k) {
        const std::string* v = setup->metadata.First(k);
        // A dash stands for absent metadata, which keeps it apart from a value that is present but
        // empty, as "Bearer " produces.
        return v ? *v : "-";
      };
      token = get("token"), key = get("key"), offset = get("offset"), limit = get("limit");
      r.Text(200, "ok");
    };
  }
};

TEST(ProxyTest, Authorization) {
  struct Case {
    const char *value, *token, *key;
  } cases[] = {
      {"Bearer abc", "abc", "-"},
      {"BEARER abc", "abc", "-"},
      {"bEaReR  two blanks ", " two blanks ", "-"},
      {"Bearerabc", "-", "-"},
      {"Bearer ", "", "-"},
      {"Key crv-account-v2.x", "-", "crv-account-v2.x"},
      {"KEY k", "-", "k"},
      {"Keyk", "-", "-"},
      {"Basic dXNlcg==", "-", "-"},
      {"", "-", "-"},
  };
  for (const Case& c : cases) {
    Seen seen;
    Handler h = WithToken(seen.handler());
    Request q;
    // The lower-case header name checks that the lookup ignores case. The token header sent by the
    // client shows whether WithToken replaced it or left it alone.
    q.headers = {{"authorization", c.value}, {"Grpc-Metadata-Token", "sent-by-client"}};
    Response r;
    h(q, r);
    // Where the case expects no token from Authorization, the client's own header must come
    // through unchanged.
    const std::string token = std::string(c.token) == "-" ? "sent-by-client" : c.token;
    EXPECT_EQ(seen.token, token) << c.value;
    EXPECT_EQ(seen.key, c.key) << c.value;
  }
}

TEST(ProxyTest, Pagination) {
  struct Case {
    const char *offset, *limit;  // null: absent
    int status;
    const char *want_offset, *want_limit;
  } cases[] = {
      {"20", "0", 200, "20", "-"},
      {"+7", "-5", 200, "7", "-"},
      {"", "3", 200, "-", "3"},
      {nullptr, nullptr, 200, "-", "-"},
      {"abc", "10", 400, "", ""},
      {"1", "1.5", 400, "", ""},
      {"99999999999999999999", nullptr, 400, "", ""},
  };
  // The client's limit of 50 is in each request, so a dash in want_limit means that 50 survives.
  // For "+7" and "-5" the offset arrives as "7", without its sign, and the limit is left at 50.
  for (const Case& c : cases) {
    Seen seen;
    Handler h = WithPagination(seen.handler());
    Request q;
    if (c.offset) q.query.emplace_back("offset", c.offset);
    if (c.limit) q.query.emplace_back("limit", c.limit);
    if (c.offset) q.query.emplace_back("offset", "999");  // only the first value counts
    q.headers = {{"Grpc-Metadata-Limit", "50"}};
    Response r;
    h(q, r);
    EXPECT_EQ(r.status, c.status) << c.offset;
    if (c.status != 200) {
      // This holds for the offset 1 with the limit "1.5" too: the offset is accepted first, yet
      // the bad limit still stops the request.
      EXPECT_EQ(seen.calls, 0);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers, (rpc::gateway::Pairs{{"X-Content-Type-Options", "nosniff"}}));
      // The first line break is also the last character, so the body is a single line.
      EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;
      continue;
    }
    EXPECT_EQ(seen.offset, c.want_offset) << c.offset;
    EXPECT_EQ(seen.limit, std::string(c.want_limit) == "-" ? "50" : c.want_limit) << c.limit;
  }
  // The answer quotes the text on one line, whatever it holds.
  Request q;
  q.query = {{"offset", "a\nb\"c"}};
  Response r;
  WithPagination([](Request&, Response&) {})(q, r);
  EXPECT_EQ(r.body, "offset: parsing \"a\\nb\\\"c\": invalid syntax\n");
}

TEST(ProxyTest, TheTwoStacksLogBeforeOrAfterPaging) {
  // With the logger outermost, the bad offset is logged before paging answers 400. With paging
  // outermost, the request is answered before the logger sees it, hence one entry against none.
  for (bool handler_stack : {true, false}) {
    test::LogCapture logs;
    Seen seen;
    Handler h = handler_stack ? WithLogger(WithPagination(WithToken(seen.handler())), logs.logger())
                              : WithPagination(WithLogger(seen.handler(), logs.logger()));
    Request q;
    q.method = "GET";
    q.target = "/applications?offset=abc";
    q.remote_address = "127.0.0.1:4321";
    q.query = {{"offset", "abc"}};
    q.headers = {{"Authorization", "Bearer s3cret-token"}};
    Response r;
    h(q, r);
    EXPECT_EQ(r.status, 400);
    // The token travels in a header and the logger writes only address, method and target.
    EXPECT_EQ(logs.All().find("s3cret"), std::string::npos);
    auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), handler_stack ? 1u : 0u);
    if (handler_stack) {
      EXPECT_EQ(entries[0].message, "Proxy HTTP request");
      EXPECT_EQ(entries[0].level, log::Level::kInfo);
      EXPECT_NE(entries[0].json.find("\"URI\":\"/applications?offset=abc\""), std::string::npos)
          << entries[0].json;
      EXPECT_NE(entries[0].json.find("\"RemoteAddress\":\"127.0.0.1:4321\""), std::string::npos);
      EXPECT_NE(entries[0].json.find("\"Method\":\"GET\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace crv::core::proxy
