// Discovery's routes over HTTP on loopback, through the gateway to a generated server with a
// small in-memory implementation.

#include "api/discovery/routes/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc/crvctx/crvctx.h"
#include "grpc/gateway/http_server.h"
#include "grpc/gateway/http_test_util.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::discovery::routes {
namespace {

namespace errors = ::crv::utils::errors;
namespace gw = ::crv::rpc::gateway;
using ::crv::rpc::server::CallContext;
using ::crv::rpc::server::Responder;
using Empty = ::crv::api::runtime::Empty;

// GoogleTest owns the environment once it is registered; the constant only makes that happen
// before the tests run.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// GetAll lists one announcement of the service; Get answers "code-N" with status N, "slow" after
// half a second, anything else with the announcement. Each call is noted with its token.
struct Disco final : DiscoveryServer {
  // Guards both the noted calls and the list of threads.
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::thread> later;

  // Destroying a thread that is still joinable ends the process. A slow call's client gives up at
  // its deadline while the thread sleeps on, so the join has to wait for it.
  ~Disco() override {
    for (auto& t : later) t.join();
  }
  // Takes the lock itself, so a caller must not hold mu at this point; the slow branch of Get
  // locks only after its note.
  void Note(CallContext& ctx, std::string what) {
    const rpc::server::Context in = ctx.Incoming();
    const std::string* token = in.incoming().First("token");
    std::lock_guard l(mu);
    seen.push_back(what + (token ? " token=" + *token : ""));
  }
  void GetAll(CallContext& ctx, const GetServiceRequest& r,
              Responder<AnnouncementsResponse> out) override {
    Note(ctx, "GetAll " + r.ServiceName);
    if (auto page = rpc::crvctx::LimitAndOffsetFromIncomingContext(ctx.Incoming()); !page.ok()) {
      return out.Finish(errors::BuildGRPCError(page.error()));  // as a component's error link
    }
    // Comes back to the HTTP client as a Grpc-Metadata-served-by header.
    ctx.grpc().AddInitialMetadata("served-by", "disco");
    AnnouncementsResponse a;
    a.Services.emplace_back();
    a.Services.back().ID = "b1";
    a.Services.back().ServiceName = r.ServiceName;
    out.Finish(a);
  }
  void Get(CallContext& ctx, const GetRequest& r, Responder<Announcement> out) override {
    Note(ctx, "Get " + r.ServiceName + " " + r.ID);
    // The comparison with 0 makes this a prefix test. "code-5" yields status 5 with the message
    // "failed code-5"; the rest after the dash must be a number, or stoi throws.
    if (r.ID.rfind("code-", 0) == 0) {
      out.Finish(errors::NewStatus(static_cast<errors::Code>(std::stoi(r.ID.substr(5))),
                                   "failed " + r.ID));
      return;
    }
    if (r.ID == "slow") {
      std::lock_guard l(mu);
      // The responder is captured by copy, so the call can be finished after Get has returned,
      // without blocking the thread that runs Get.
      later.emplace_back([out] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        out.Finish(Announcement{});
      });
      return;
    }
    Announcement a;
    a.ID = r.ID;
    a.ServiceName = r.ServiceName;
    out.Finish(a);
  }
// Completes the interface with methods that no route leads to. Each answers with its own name as
// the message, so a wrongly bound route would show which method it hit.
#define CRV_UNUSED_METHOD(M, Req, Resp)                              \
  void M(CallContext&, const Req&, Responder<Resp> out) override {   \
    out.Finish(errors::NewStatus(errors::Code::kUnimplemented, #M)); \
  }
  CRV_UNUSED_METHOD(Announce, Announcement, Empty)
  CRV_UNUSED_METHOD(AddMetadata, MetadataRequest, Empty)
  CRV_UNUSED_METHOD(DeleteMetadata, MetadataRequest, Empty)
  CRV_UNUSED_METHOD(GetByAppID, GetByAppIDRequest, Announcement)
  CRV_UNUSED_METHOD(GetByGatewayID, GetByGatewayIDRequest, Announcement)
  CRV_UNUSED_METHOD(GetByAppEUI, GetByAppEUIRequest, Announcement)
#undef CRV_UNUSED_METHOD

  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    // Reading empties the list, so a test can check it several times and see only the calls made
    // since.
    return std::exchange(seen, {});
  }
};

class DiscoveryRoutesTest : public ::testing::Test {
 protected:
  // The server gets the router's handler while the router is still empty. The routes are added
  // before Listen, so no request can arrive ahead of them. Port 0 lets the system choose a free
  // port.
  DiscoveryRoutesTest()
      : rpc_([this](rpc::server::ServerBuilder& b) { RegisterDiscoveryServer(b, disco_); }),
        client_(rpc_.Connect()),
        http_(router_.AsHandler()) {
    RegisterDiscoveryHandlerClient(router_, client_);
    auto port = http_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    port_ = port.ok() ? *port : 0;
  }
  gw::test::RawAnswer Get(std::string_view target, std::string_view headers = "") {
    return gw::test::Send(port_, "GET", target, headers);
  }

  // Destruction runs upwards through this list: the HTTP side goes first, then the client, then
  // the RPC server, and last the implementation they all lead to.
  Disco disco_;
  ::crv::test::Loopback rpc_;
  DiscoveryClient client_;
  gw::Router router_;
  gw::HttpServer http_;
  int port_ = 0;
};

TEST_F(DiscoveryRoutesTest, EachRouteReachesItsMethodWithThePathValues) {
  auto all = Get("/announcements/broker", "Grpc-Metadata-Token: secret\r\n");
  EXPECT_EQ(all.status, 200);
  EXPECT_NE(all.head.find("Content-Type: application/json"), std::string::npos) << all.head;
  EXPECT_NE(all.head.find("Grpc-Metadata-served-by: disco"), std::string::npos) << all.head;
  EXPECT_EQ(all.body, R"({"services":[{"id":"b1","service_name":"broker"}]})");

  // The escaped space is decoded before it reaches the ID. The escaped slash makes a path of four
  // segments, which no route has, so only two calls are noted in the end.
  auto one = Get("/announcements/router/r%201");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"id":"r 1","service_name":"router"})");
  // Paths are matched decoded: an escaped slash separates segments.
  EXPECT_EQ(Get("/announcements/router/r%2F1").status, 404);
  EXPECT_EQ(disco_.Seen(),
            (std::vector<std::string>{"GetAll broker token=secret", "Get router r 1"}));
}

TEST_F(DiscoveryRoutesTest, ErrorsAnswerWithTheirHTTPStatusAndJSON) {
  // Indexed by status code; entry 0 is a filler because the loop starts at 1. Code 5, for
  // instance, expects 404 and code 16 expects 401.
  const int want[] = {0,   408, 500, 400, 504, 404, 409, 403, 429,
                      400, 409, 400, 501, 500, 503, 500, 401};
  for (int code = 1; code <= 16; ++code) {
    auto a = Get("/announcements/broker/code-" + std::to_string(code));
    EXPECT_EQ(a.status, want[code]) << code;
    // The status message appears twice, under "error" and under "message".
    EXPECT_EQ(a.body, "{\"error\":\"failed code-" + std::to_string(code) +
                          "\",\"code\":" + std::to_string(code) + ",\"message\":\"failed code-" +
                          std::to_string(code) + "\"}");
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos);
  }
  // A deadline from the header ends a call that takes longer.
  auto slow = Get("/announcements/broker/slow", "Grpc-Timeout: 50m\r\n");
  // 50m is 50 milliseconds, a tenth of what the slow call takes. The client sees code 4, deadline
  // exceeded, as 504.
  EXPECT_EQ(slow.status, 504);
  EXPECT_NE(slow.body.find("\"code\":4"), std::string::npos) << slow.body;
}

TEST_F(DiscoveryRoutesTest, UnknownPathsAndOtherMethods) {
  // Without a service name the path matches no route and gives 404. The later requests use paths
  // that do exist for GET, so they get 405 instead; HEAD is not answered by the GET route either.
  auto none = Get("/announcements");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Not Found");
  EXPECT_EQ(Get("/announcements/a/b/c").status, 404);
  auto post = gw::test::Send(port_, "POST", "/announcements/broker", "", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed");
  EXPECT_EQ(gw::test::Send(port_, "HEAD", "/announcements/broker").status, 405);
  EXPECT_EQ(gw::test::Send(port_, "DELETE", "/announcements/broker/b1").status, 405);
  EXPECT_TRUE(disco_.Seen().empty());
}

TEST_F(DiscoveryRoutesTest, MalformedPagingHeadersAreBadRequests) {
  // The last limit is 2^64, one more than an unsigned 64-bit number can hold.
  for (const char* h : {"Grpc-Metadata-Limit: abc\r\n", "Grpc-Metadata-Offset: -1\r\n",
                        "Grpc-Metadata-Limit: 18446744073709551616\r\n"}) {
    auto a = Get("/announcements/broker", h);
    // These headers do reach GetAll, whose own paging check turns them down; the gateway then maps
    // code 3 to 400.
    EXPECT_EQ(a.status, 400) << h;
    EXPECT_NE(a.body.find("\"code\":3"), std::string::npos) << h << a.body;
  }
  EXPECT_EQ(Get("/announcements/broker", "Grpc-Metadata-Limit: 5\r\n").status, 200);
}

// The framework ends the process on metadata it cannot send; these must come back as 400 with
// code 3 and never reach the server.
TEST_F(DiscoveryRoutesTest, HostileMetadataHeadersGet400AndTheProcessLives) {
  // In order: an empty key, a key with a forbidden character, values with a non-ASCII, a DEL and a
  // control character, a binary value that is not base64, and three timeouts. 2562048 hours is
  // just past what a signed 64-bit count of nanoseconds holds; 2562047 still fits. Two literals
  // are split before the "b" because a hex escape would otherwise take it as another digit.
  const char* headers[] = {
      "Grpc-Metadata-: x\r\n",
      "Grpc-Metadata-a!b: x\r\n",
      "Grpc-Metadata-Token: caf\xc3\xa9\r\n",
      "Grpc-Metadata-Token: a\x7f"
      "b\r\n",
      "Grpc-Metadata-Token: a\x01"
      "b\r\n",
      "Grpc-Metadata-Trace-Bin: %%%\r\n",
      "Grpc-Timeout: 9999999999999999999H\r\n",
      "Grpc-Timeout: 2562048H\r\n",
      "Grpc-Timeout: soon\r\n",
  };
  for (const char* h : headers) {
    auto a = Get("/announcements/broker", h);
    EXPECT_EQ(a.status, 400) << h;
    EXPECT_NE(a.body.find("\"code\":3"), std::string::npos) << h << a.body;
  }
  EXPECT_TRUE(disco_.Seen().empty());
  // An ordinary call afterwards proves that the process and both servers still work, and its note
  // is the only one.
  EXPECT_EQ(Get("/announcements/broker", "Grpc-Metadata-Token: fine\r\n").status, 200);
  EXPECT_EQ(disco_.Seen(), (std::vector<std::string>{"GetAll broker token=fine"}));
}

}  // namespace
}  // namespace crv::api::discovery::routes
