#include "grpc/gateway/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "grpc/gateway/http_test_util.h"

namespace crv::rpc::gateway {
namespace {

using test::Send;

// Answers with what it saw of the request.
struct Echo {
  std::atomic<int> calls{0};
  Handler handler() {
    return [this](Request& q, Response& r) {
      ++calls;
      r.Text(200, q.method + " " + q.target + " " + q.path + " " + std::to_string(q.body.size()) +
                      " " + (q.Query("x") ? *q.Query("x") : "-") + " " +
                      (q.Header("x-h") ? *q.Header("x-h") : "-"));
    };
  }
};

std::string Chunked(std::size_t total) {
  std::string raw =
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string piece(1000, 'a');
  for (std::size_t sent = 0; sent < total; sent += piece.size()) raw += "3e8\r\n" + piece + "\r\n";
  return raw + "0\r\n\r\n";
}

TEST(HttpServerTest, EveryMethodReachesTheHandler) {
  Echo echo;
  HttpServer server(echo.handler());
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();

  auto a = Send(*port, "GET", "/a%20b?x=1&x=2", "X-H: v\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /a%20b?x=1&x=2 /a b 0 1 v");
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
    a = Send(*port, m, "/p", "", "{}");
    EXPECT_EQ(a.status, 200) << m;
    EXPECT_EQ(a.body, std::string(m) + " /p /p 2 - -") << m;
  }
  EXPECT_EQ(Send(*port, "HEAD", "/p").status, 200);
  EXPECT_EQ(Send(*port, "OPTIONS", "/p").body, "OPTIONS /p /p 0 - -");
}

TEST(HttpServerTest, BodiesOverTheCapGet413ChunkedToo) {
  Echo echo;
  HttpServer server(echo.handler());
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  const std::size_t cap = std::size_t(4) << 20;

  EXPECT_EQ(Send(*port, "POST", "/b", "", std::string(cap, 'a')).body, "POST /b /b 4194304 - -");
  auto big = Send(*port, "PUT", "/b", "", std::string(cap + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(test::Exchange(*port, Chunked(cap + 1000)).status, 413);
  // A chunked body under the cap is read whole.
  EXPECT_EQ(test::Exchange(*port, Chunked(3000)).body, "POST /b /b 3000 - -");
  EXPECT_EQ(echo.calls, 2);
}

TEST(HttpServerTest, SmallCapAndMultipart) {
  Echo echo;
  HttpServerOptions small;
  small.max_body = 1024;
  HttpServer server(echo.handler(), small);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(test::Exchange(*port, Chunked(3000)).status, 413);
  auto m = Send(*port, "POST", "/b", "Content-Type: multipart/form-data; boundary=zz\r\n",
                "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--zz--\r\n");
  EXPECT_EQ(m.status, 400);
  EXPECT_EQ(echo.calls, 0);
  EXPECT_EQ(Send(*port, "GET", "/after").status, 200);
}

}  // namespace
}  // namespace crv::rpc::gateway
