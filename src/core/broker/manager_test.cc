// The broker's management services among real components: the account-server token first, then
// the rights, the handler's cached announcement and the status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/broker/broker.crv.grpc.h"
#include "api/discovery/metadata.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/network/network.h"
#include "testing/redis_fixture.h"

namespace crv::core::broker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Registered by the initializer, thus before main runs the tests. The test framework takes
// ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

// Runs a network with one handler, h1, which announces the application app, and calls the broker's
// management service over a real connection.
class ManagerTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    test::network::Options o;
    o.handlers = {{"h1", {"app"}, {}}};
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    ASSERT_EQ(net_->error(), "");
    // Dialed from the handler's own pool, so the calls reach the broker the way another
    // component's would.
    auto conn = net_->Handler("h1").component().Pool().DialSecure(net_->broker_target());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    client_ = std::make_unique<broker_api::BrokerManagerClient>(*conn);
  }
  void TearDown() override {
    // The client goes first, because its connection comes from a pool that belongs to the network.
    client_.reset();
    net_.reset();
  }

  rpc::crvctx::Context As(const std::string& claims) const {
    return rpc::crvctx::OutgoingContextWithToken(rpc::crvctx::Context(),
                                                 net_->AccountToken(claims));
  }
  // Reads h1's announcement through the broker's own discovery client, the one that AddApplication
  // changes. A failed lookup gives the entry "error", so that a comparison fails with a readable
  // list.
  std::vector<std::string> Apps() {
    auto a = net_->broker_component().Discovery()->Get("handler", "h1");
    return a.ok() ? api::discovery::AppIDs(**a) : std::vector<std::string>{"error"};
  }
  static broker_api::ApplicationHandlerRegistration Registration(std::string app,
                                                                 std::string handler) {
    broker_api::ApplicationHandlerRegistration r;
    r.AppID = std::move(app);
    r.HandlerID = std::move(handler);
    return r;
  }

  std::unique_ptr<test::network::Network> net_;
  std::unique_ptr<broker_api::BrokerManagerClient> client_;
};

// One subject for both the granted and the refused calls: the settings right on app-2 allows a
// registration, the devices right on app-3 does not, and the component scope names broker-9 while
// the broker under test is broker-1. The expiry lies far ahead, so the token stays valid.
constexpr char kOwner[] =
    R"({"iss":"master","sub":"alice","exp":4102444800,"apps":{"app-2":["settings"],"app-3":["devices"]},"scope":["apps:app-2","apps:app-3","components:broker-9"]})";

TEST_F(ManagerTest, RegisterApplicationHandler) {
  const auto ctx = As(kOwner);
  const auto within = rpc::server::testing::Within(30s);
  // The second round finds app-2 already in the list and must succeed as well, without adding it
  // again.
  for (int i = 0; i < 2; ++i) {
    auto r = client_->RegisterApplicationHandler(ctx, Registration("app-2", "h1"), within);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(Apps(), (std::vector<std::string>{"app", "app-2"}));  // once, however often

  struct Row {
    std::string name;
    rpc::crvctx::Context ctx;
    broker_api::ApplicationHandlerRegistration reg;
    std::string error;
  };
  // The rows stop at different stages: the token, the request's validity, the right on the
  // application and the handler lookup. The h9 row uses a token with the settings right, so it
  // gets past the rights check and fails in AddApplication.
  const std::vector<Row> rows = {
      {"no token", rpc::crvctx::Context(), Registration("app-2", "h1"), "token"},
      {"forged token", rpc::crvctx::OutgoingContextWithToken(rpc::crvctx::Context(), "e30.e30.e30"),
       Registration("app-2", "h1"), ""},
      {"devices right only", ctx, Registration("app-3", "h1"), "No access to this application"},
      {"unknown handler", ctx, Registration("app-2", "h9"), "Could not get Handler Announcement"},
      {"invalid", ctx, Registration("", "h1"), "Invalid Application Handler Registration"},
  };
  for (const Row& row : rows) {
    auto r = client_->RegisterApplicationHandler(row.ctx, row.reg, within);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_THAT(r.error().message(), HasSubstr(row.error)) << row.name;
  }
  // None of the refused registrations may have changed the cached list.
  EXPECT_EQ(Apps(), (std::vector<std::string>{"app", "app-2"}));
}

// Covers three callers: a valid token with another component's scope, one with the broker's own
// scope, and no token at all.
TEST_F(ManagerTest, StatusNeedsTheBrokersComponentScope) {
  const auto within = rpc::server::testing::Within(30s);
  auto denied = client_->GetStatus(As(kOwner), {}, within);
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().message(), HasSubstr("Claims do not grant access to broker-1"));
  auto st = client_->GetStatus(
      As(R"({"iss":"master","sub":"ops","exp":4102444800,"scope":["components:broker-1"]})"), {},
      within);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // h1 is the one handler in this network.
  EXPECT_EQ(st->ConnectedHandlers, 1u);
  // Without a token the call fails before the scope is looked at, so the error carries the "No
  // access" wrap and not the text about claims.
  auto none = client_->GetStatus(rpc::crvctx::Context(), {}, within);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), HasSubstr("No access"));
}

}  // namespace
}  // namespace crv::core::broker
