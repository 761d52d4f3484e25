// The monitor client against loopback monitoring servers built on the generated Monitor service.

#include "api/monitor/monitorclient/monitorclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/discovery/discovery.crv.h"
#include "grpc/auth/credentials.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/monitor/stand_in.h"

namespace crv::api::monitor::monitorclient {
namespace {

using namespace std::chrono_literals;
using ::crv::test::MonitorStandIn;
namespace errors = utils::errors;
namespace server = rpc::server;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

server::Context GatewayContext(const std::string& id) {
  rpc::crvctx::Metadata md;
  if (!id.empty()) md.Append("id", id);
  return server::Context().WithOutgoingMetadata(md);
}

template <class M>
std::shared_ptr<const M> With(int64_t n) {
  auto m = std::make_shared<M>();
  if constexpr (requires { m->Time; }) {
    m->Time = n;
  } else if constexpr (requires { m->Payload; }) {
    m->Payload = std::vector<uint8_t>{static_cast<uint8_t>(n)};
  }
  return m;
}

class MonitorClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(noc_.error(), ""); }

  utils::timer::Service timers_{utils::clock::SystemClock()};
  MonitorStandIn noc_;
  test::LogCapture log_;
};

// Without servers a client has no streams: traffic it knows goes nowhere without a word, while
// a message of another type, or none, is still reported.
TEST_F(MonitorClientTest, WithoutServersOnlyUnknownTypesAreLogged) {
  MonitorClient monitor(timers_, {WithLogger(log_.logger())});
  auto gw = monitor.GatewayClient(GatewayContext("gw-1"));
  EXPECT_EQ(gw->counts().status + gw->counts().uplink + gw->counts().downlink, 0u);
  gw->Send(With<gateway::Status>(1));
  gw->Send(With<router::UplinkMessage>(1));
  gw->Send(With<router::DownlinkMessage>(1));
  gw->Send(std::make_shared<router::DeviceActivationRequest>());
  for (const auto& e : log_.Entries()) EXPECT_NE(e.message.rfind("monitor: Forwarded", 0), 0u);

  gw->Send(std::make_shared<discovery::Announcement>());
  gw->Send(nullptr);
  EXPECT_EQ(log_.Count("monitor: Unknown message type: *discovery.Announcement"), 1u);
  EXPECT_EQ(log_.Count("monitor: Unknown message type: <nil>"), 1u);
}

// Each message reaches the streams of its kind on every server; a join request goes out as an
// uplink; the entries carry the component and the gateway ID when the context has one.
TEST_F(MonitorClientTest, GatewayTrafficReachesEveryServerByKind) {
  MonitorStandIn second;
  ASSERT_EQ(second.error(), "");
  auto plain = [](const std::string&) {
    DialOptions o;
    return o;
  };
  MonitorClient monitor(
      timers_,
      {WithLogger(log_.logger()), WithServer("a", "127.0.0.1:1", plain("a")),  // replaced below
       WithServer("a", noc_.target(), plain("a")), WithServer("b", second.target(), plain("b"))});
  EXPECT_EQ(monitor.servers(), (std::vector<std::string>{"a", "b"}));
  auto gw = monitor.GatewayClient(GatewayContext("gw-1"));
  Stream::Counts c = gw->counts();
  EXPECT_EQ(c.status, 2u);
  EXPECT_EQ(c.uplink, 2u);
  EXPECT_EQ(c.downlink, 2u);

  gw->Send(With<gateway::Status>(7));
  gw->Send(With<router::UplinkMessage>(8));
  gw->Send(With<router::DownlinkMessage>(9));
  auto join = std::make_shared<router::DeviceActivationRequest>();
  join->Payload = std::vector<uint8_t>{10};
  gw->Send(join);
  router::UplinkMessage joined;
  joined.Payload = std::vector<uint8_t>{10};
  for (MonitorStandIn* s : {&noc_, &second}) {
    ASSERT_TRUE(s->WaitFor([s] {
      return s->Got("GatewayStatus").size() == 1 && s->Got("GatewayUplink").size() == 2 &&
             s->Got("GatewayDownlink").size() == 1;
    }));
    EXPECT_EQ(s->Got("GatewayStatus")[0], With<gateway::Status>(7)->String());
    EXPECT_EQ(
        s->Got("GatewayUplink"),
        (std::vector<std::string>{With<router::UplinkMessage>(8)->String(), joined.String()}));
    EXPECT_EQ(s->Got("GatewayDownlink")[0], With<router::DownlinkMessage>(9)->String());
  }
  auto forwarded = log_.With("monitor: Forwarded uplink");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].Field("Component"), "Gateway");
  EXPECT_EQ(forwarded[0].Field("ID"), "gw-1");
  EXPECT_EQ(log_.Count("monitor: Forwarded activation"), 1u);

  // A type the gateway client has no stream for goes nowhere, without conversion.
  gw->Send(With<broker::DeduplicatedUplinkMessage>(11));
  EXPECT_EQ(log_.Count("monitor: Forwarded uplink"), 1u);

  auto anonymous = monitor.RouterClient(GatewayContext(""));
  anonymous->Send(With<router::Status>(1));
  auto entries = log_.With("monitor: Forwarded status");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Field("Component"), "Router");
  EXPECT_FALSE(entries.back().Has("ID"));
  gw->Close();
  anonymous->Close();
}

// A refused downlink stream is given up; the server's uplink and status streams carry on.
TEST_F(MonitorClientTest, PermanentFailureGivesUpOneStreamOnly) {
  noc_.Set(MonitorStandIn::Behaviour::RefuseOnly(
      "GatewayDownlink", errors::NewStatus(errors::Code::kPermissionDenied, "no")));
  MonitorClient monitor(timers_,
                        {WithLogger(log_.logger()), WithServer("a", noc_.target(), DialOptions{})});
  auto gw = monitor.GatewayClient(GatewayContext("gw-1"));
  ASSERT_TRUE(noc_.WaitFor([&] { return gw->counts().downlink == 0; }));
  auto given_up = log_.With("monitor: Downlink stream failed permanently");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].Field("Monitor"), "a");
  EXPECT_EQ(given_up[0].level, log::Level::kWarn);

  gw->Send(With<router::DownlinkMessage>(1));
  gw->Send(With<router::UplinkMessage>(2));
  gw->Send(With<gateway::Status>(3));
  ASSERT_TRUE(noc_.WaitFor([&] {
    return noc_.Got("GatewayUplink").size() == 1 && noc_.Got("GatewayStatus").size() == 1;
  }));
  EXPECT_EQ(log_.Count("monitor: Forwarded downlink"), 0u);
  EXPECT_EQ(gw->counts().uplink, 1u);
  EXPECT_EQ(gw->counts().status, 1u);
  gw->Close();
}

// By default a name ending in "-insecure" dials plaintext, where the gateway's token is refused
// with Unauthenticated before it leaves: every stream is given up at once and the server never
// sees one. "insecure" alone means TLS, which a plaintext server does not speak: a temporary
// failure that is retried.
TEST_F(MonitorClientTest, InsecureNameRefusesTheToken) {
  struct Case {
    std::string name;
    bool given_up;
  };
  const std::vector<Case> cases = {
      {"noc-insecure", true}, {"-insecure", true}, {"insecure", false}};
  server::CallOptions with_token;
  with_token.credentials =
      rpc::auth::TokenCredentials::WithStaticToken("gateway-secret").AsCallOption();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture rec;
    MonitorClient monitor(timers_, {WithLogger(rec.logger()), WithServer(c.name, noc_.target())});
    ASSERT_EQ(monitor.servers().size(), 1u);
    auto gw = monitor.GatewayClient(GatewayContext("gw-1"), with_token);
    if (c.given_up) {
      ASSERT_TRUE(noc_.WaitFor([&] {
        auto n = gw->counts();
        return n.status + n.uplink + n.downlink == 0;
      }));
      EXPECT_EQ(rec.Count("monitor: Status stream failed permanently"), 1u);
      EXPECT_EQ(rec.Count("monitor: Status stream failed temporarily"), 0u);
      EXPECT_NE(rec.With("monitor: Status stream failed permanently")[0].Field("error").find(
                    "Unauthenticated"),
                std::string::npos)
          << rec.With("monitor: Status stream failed permanently")[0].Field("error");
    } else {
      ASSERT_TRUE(noc_.WaitFor(
          [&] { return rec.Count("monitor: Status stream failed temporarily") >= 1; }));
      EXPECT_EQ(gw->counts().status, 1u);
    }
    EXPECT_EQ(noc_.Opened("GatewayStatus"), 0);
    gw->Close();
  }
}

// Without dial options of its own a server's calls are logged on the process logger: the start
// and the end of a stream that the server ended.
TEST_F(MonitorClientTest, DefaultOptionsLogStreamsOnTheProcessLogger) {
  struct Restore {
    ~Restore() { log::Set(log::Noop()); }
  } restore;
  test::LogCapture process;
  log::Set(process.logger());
  noc_.Set(MonitorStandIn::Behaviour::EndAfter(1));
  MonitorClient monitor(timers_,
                        {WithLogger(log_.logger()), WithServer("noc-insecure", noc_.target())});
  auto router = monitor.RouterClient(GatewayContext("router-1"));
  router->Send(With<router::Status>(3));
  ASSERT_TRUE(noc_.WaitFor([&] { return process.Count("rpc-client: stream done") == 1; }))
      << process.All();
  auto done = process.With("rpc-client: stream done")[0];
  EXPECT_EQ(done.level, log::Level::kDebug);
  EXPECT_EQ(done.Field("method"), "/monitor.Monitor/RouterStatus");
  EXPECT_EQ(done.Field("id"), "router-1");
  EXPECT_EQ(process.Count("rpc-client: stream starting"), 1u);
  EXPECT_EQ(noc_.Got("RouterStatus").size(), 1u);
  router->Close();
}

// However often Reset runs, each list holds one stream per server, and the old streams end.
TEST_F(MonitorClientTest, ResetOpensExactlyOneStreamPerServer) {
  MonitorStandIn second;
  MonitorClient monitor(timers_, {WithServer("a", noc_.target(), DialOptions{}),
                                  WithServer("b", second.target(), DialOptions{})});
  auto gw = monitor.GatewayClient(GatewayContext("gw-1"));
  for (int i = 0; i < 3; ++i) gw->Reset();
  Stream::Counts c = gw->counts();
  EXPECT_EQ(c.status, 2u);
  EXPECT_EQ(c.uplink, 2u);
  EXPECT_EQ(c.downlink, 2u);
  gw->Open();  // an open client stays as it is
  EXPECT_EQ(gw->counts().status, 2u);

  gw->Close();
  gw->Send(With<gateway::Status>(1));  // queued on ended streams, never sent
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(noc_.Got("GatewayStatus").empty());
  gw->Reset();
  gw->Send(With<gateway::Status>(2));
  ASSERT_TRUE(noc_.WaitFor([&] { return !noc_.Got("GatewayStatus").empty(); }));
  EXPECT_EQ(noc_.Got("GatewayStatus").back(), With<gateway::Status>(2)->String());
  gw->Close();
}

// A server that keeps answering Unavailable: the second run comes exactly 1 s after the first
// failure, the third between 1.28 s and 1.92 s after the second.
TEST_F(MonitorClientTest, TemporaryFailuresBackOff) {
  test::ManualClock clock;
  utils::timer::Service timers(clock);
  noc_.Set(
      MonitorStandIn::Behaviour::Refuse(errors::NewStatus(errors::Code::kUnavailable, "busy")));
  test::LogCapture rec;
  MonitorClient monitor(timers,
                        {WithLogger(rec.logger()), WithServer("a", noc_.target(), DialOptions{})});
  auto router = monitor.RouterClient(GatewayContext(""));
  auto failures = [&] { return rec.Count("monitor: Status stream failed temporarily"); };
  ASSERT_TRUE(noc_.WaitFor([&] { return failures() == 1; }));

  clock.Advance(999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(noc_.Opened("RouterStatus"), 1);
  clock.Advance(1ms);
  ASSERT_TRUE(noc_.WaitFor([&] { return failures() == 2; }));
  EXPECT_EQ(noc_.Opened("RouterStatus"), 2);

  clock.Advance(1279ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(noc_.Opened("RouterStatus"), 2);
  clock.Advance(641ms);
  ASSERT_TRUE(noc_.WaitFor([&] { return failures() == 3; }));
  EXPECT_EQ(noc_.Opened("RouterStatus"), 3);
  router->Close();
}

}  // namespace
}  // namespace crv::api::monitor::monitorclient
