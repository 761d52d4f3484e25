// "handler.HandlerManager" on loopback: the caller's account-server token decides.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler/handler.crv.grpc.h"
#include "api/pool/announcement.h"
#include "core/handler/uplink_test_util.h"
#include "grpc/crvctx/crvctx.h"

namespace crv::core::handler {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

using StatusTest = ChainTest;

// Starts a real server with the management services and calls it with five different tokens, from
// none at all to one with the exact scope. Each refused case names the stage that must stop it:
// "No access" for the token check, "Claims do not grant access" for the scope check.
TEST_F(StatusTest, GetStatusNeedsTheHandlersComponentScope) {
  rpc::server::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free port, which is handed back through the pointer for the
  // address below.
  component().ServerOptions(b, "127.0.0.1:0", &port);
  // Services have to be on the builder before the server is built.
  ASSERT_TRUE(handler_->RegisterManager(b).ok());
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server.ok()) << server.error().message();
  component().RegisterRPC(**server);
  // Dialled as a peer dials the handler: its announced certificate is the only root.
  api::discovery::Announcement self = component().Identity();
  self.NetAddress = "127.0.0.1:" + std::to_string(port);
  auto conn = api::pool::DialAnnouncement(self, &net_->Router("r1").component().Pool());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  api::handler::HandlerManagerClient client(*conn);
  // Makes a call context with a token for the given claims from the test network's account server,
  // so those rows pass the token check and test the scope alone.
  auto as = [&](const std::string& claims) {
    return rpc::crvctx::OutgoingContextWithToken(rpc::crvctx::Context(),
                                                 net_->AccountToken(claims));
  };
  const auto within = rpc::server::testing::Within(30s);

  struct Case {
    std::string name;
    rpc::crvctx::Context ctx;
    std::string error;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"no token", rpc::crvctx::Context(), "No access"},
      {"a forged token",
       rpc::crvctx::OutgoingContextWithToken(rpc::crvctx::Context(), "eyJhbGciOiJub25lIn0.e30."),
       "No access"},
      {"another component's scope",
       as(R"({"iss":"master","sub":"ops","exp":4102444800,"scope":["components:handler-2"]})"),
       "Claims do not grant access to handler-1"},
      {"an application's rights alone",
       as(R"({"iss":"master","sub":"alice","exp":4102444800,"apps":{"app":["settings"]},"scope":["apps:app"]})"),
       "Claims do not grant access to handler-1"},
      {"the handler's scope",
       as(R"({"iss":"master","sub":"ops","exp":4102444800,"scope":["components:handler-1"]})"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = client.GetStatus(c.ctx, {}, within);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok());
      // A part of the text is enough, since the status error may wrap the cause in more words.
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Right after start-up nothing was marked.
    ASSERT_TRUE(st->Uplink && st->Downlink && st->Activations);
    // Rates of three different time windows are sampled, one per meter.
    EXPECT_EQ(st->Uplink->Rate1, 0);
    EXPECT_EQ(st->Downlink->Rate15, 0);
    EXPECT_EQ(st->Activations->Rate5, 0);
  }
  (*server)->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace crv::core::handler
