// The monitor's generated service code on loopback: each of its client streams through the
// generated client, read to its end and answered with the empty message.

#include <gtest/gtest.h>

#include "api/monitor/monitor.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::monitor {
namespace {

namespace errors = ::crv::utils::errors;
using ::crv::rpc::server::Context;
using ::crv::test::Within;
using Empty = ::crv::api::runtime::Empty;

// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// Notes the stream, counts its messages and answers at the end of the client's side.
#define NOTED_STREAM(M, Req)                                            \
  void M(Monitor_##M##Server s) override {                              \
    seen.Saw(s.context());                                              \
    ::crv::test::RecvAll<Req>(                                          \
        s, [this](Req) { ++messages; },                                 \
        [s](const Error& e) {                                           \
          if (e.Is(errors::Type::kEOF)) return s.SendAndClose(Empty{}); \
          s.Finish(e);                                                  \
        });                                                             \
  }

// One instance serves all the streams. The receive callbacks hold its this pointer, so it has to
// outlive the server that runs them.
struct Monitor final : MonitorServer {
  ::crv::test::SeenPaths seen;
  // A total over all methods, not per stream. It is atomic because server callbacks add to it
  // while the test's own thread reads it.
  std::atomic<int> messages{0};
  // The first argument becomes both the method name and part of the stream type: RouterStatus
  // yields RouterStatus(Monitor_RouterStatusServer s). Through override, a name that the generated
  // base class lacks fails to compile.
  NOTED_STREAM(RouterStatus, router::Status)
  NOTED_STREAM(GatewayStatus, gateway::Status)
  NOTED_STREAM(GatewayUplink, router::UplinkMessage)
  NOTED_STREAM(GatewayDownlink, router::DownlinkMessage)
  NOTED_STREAM(BrokerStatus, broker::Status)
  NOTED_STREAM(BrokerUplink, broker::DeduplicatedUplinkMessage)
  NOTED_STREAM(BrokerDownlink, broker::DownlinkMessage)
  NOTED_STREAM(HandlerStatus, handler::Status)
  NOTED_STREAM(HandlerUplink, broker::DeduplicatedUplinkMessage)
  NOTED_STREAM(HandlerDownlink, broker::DownlinkMessage)
  NOTED_STREAM(NetworkServerStatus, networkserver::Status)
};

#undef NOTED_STREAM

// Opens the stream, sends two messages and waits for the answer.
template <class Req, class Open>
Error TwoAndClose(const Open& open) {
  // A failure to open is returned like any later error, so the caller handles a single result.
  auto s = open();
  if (!s.ok()) return s.error();
  for (int i = 0; i < 2; ++i) {
    // Returning at the first failed send keeps that error from being hidden by the outcome of
    // closing the stream.
    if (Status st = s->SendAndWait(Req{}); !st.ok()) return st.error();
  }
  // Ending the client's side is what gives the server its kEOF, and only then does it answer.
  // Without this step it would keep waiting for a third message.
  return s->CloseAndRecv().error();
}

TEST(MonitorGrpcTest, EveryStreamThroughTheGeneratedClient) {
  // Declared before the server and so destroyed after it, which keeps the handlers valid until the
  // server is gone.
  Monitor monitor;
  ::crv::test::Loopback server(
      [&](rpc::server::ServerBuilder& b) { RegisterMonitorServer(b, monitor); });
  ASSERT_EQ(server.error(), "");
  MonitorClient c(server.Connect());
  const Context ctx;
  ::crv::test::ExpectEachReachesItsMethod(
      kMonitorService,
      {
          [&] {
            // The inner lambda leaves the opening to TwoAndClose. A new method needs an entry in
            // this list, a NOTED_STREAM line above and a higher total below.
            return TwoAndClose<router::Status>([&] { return c.RouterStatus(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<gateway::Status>([&] { return c.GatewayStatus(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<router::UplinkMessage>(
                [&] { return c.GatewayUplink(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<router::DownlinkMessage>(
                [&] { return c.GatewayDownlink(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<broker::Status>([&] { return c.BrokerStatus(ctx, Within()); });
          },
          [&] {
            // HandlerUplink sends the same message type, so the type alone would not reveal a call
            // that lands in the wrong method; the paths noted in seen do.
            return TwoAndClose<broker::DeduplicatedUplinkMessage>(
                [&] { return c.BrokerUplink(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<broker::DownlinkMessage>(
                [&] { return c.BrokerDownlink(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<handler::Status>([&] { return c.HandlerStatus(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<broker::DeduplicatedUplinkMessage>(
                [&] { return c.HandlerUplink(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<broker::DownlinkMessage>(
                [&] { return c.HandlerDownlink(ctx, Within()); });
          },
          [&] {
            return TwoAndClose<networkserver::Status>(
                [&] { return c.NetworkServerStatus(ctx, Within()); });
          },
      },
      monitor.seen);
  // Eleven streams with two messages each make 22. The count is complete here, since each answer
  // is sent only after its stream has been read to the end.
  EXPECT_EQ(monitor.messages.load(), 22);
  auto h = server.Health("monitor.Monitor");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(*h, rpc::health::HealthCheckResponse_ServingStatus::SERVING);
}

}  // namespace
}  // namespace crv::api::monitor
