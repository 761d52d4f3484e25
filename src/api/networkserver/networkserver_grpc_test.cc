// The network server's generated service code on loopback: every method of both services
// through the generated clients, and the health service.

#include <gtest/gtest.h>

#include "api/networkserver/networkserver.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::networkserver {
namespace {

namespace broker = ::crv::api::broker;
namespace handler = ::crv::api::handler;
using ::crv::rpc::server::Context;
using ::crv::test::Within;

// Runs during static initialisation, so the environment is registered before main starts the
// tests. GoogleTest takes ownership of the object, which is why nothing here deletes it, and the
// pointer exists only to give the call a place at namespace scope.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

struct NS final : NetworkServerServer {
  ::crv::test::SeenPaths* seen;
  CRV_TEST_NOTED_UNARY(GetDevices, DevicesRequest, DevicesResponse)
  CRV_TEST_NOTED_UNARY(PrepareActivation, broker::DeduplicatedDeviceActivationRequest,
                       broker::DeduplicatedDeviceActivationRequest)
  CRV_TEST_NOTED_UNARY(Activate, handler::DeviceActivationResponse,
                       handler::DeviceActivationResponse)
  CRV_TEST_NOTED_UNARY(Uplink, broker::DeduplicatedUplinkMessage, broker::DeduplicatedUplinkMessage)
  CRV_TEST_NOTED_UNARY(Downlink, broker::DownlinkMessage, broker::DownlinkMessage)
};
struct Manager final : NetworkServerManagerServer {
  ::crv::test::SeenPaths* seen;
  CRV_TEST_NOTED_UNARY(GetStatus, StatusRequest, Status)
};

TEST(NetworkServerGrpcTest, EveryMethodThroughTheGeneratedClients) {
  ::crv::test::SeenPaths seen;
  NS ns;
  Manager manager;
  // Both services note their calls in one record. The pointers have no initialiser, so they must
  // be set before the server starts and a call can reach a method.
  ns.seen = manager.seen = &seen;
  ::crv::test::Loopback server([&](rpc::server::ServerBuilder& b) {
    // The services are registered by reference. They are declared before the server, so they are
    // destroyed after it and outlive any call it is still serving.
    RegisterNetworkServerServer(b, ns);
    RegisterNetworkServerManagerServer(b, manager);
  });
  // Stops the test here when the server did not start, before any client connects.
  ASSERT_EQ(server.error(), "");
  NetworkServerClient c(server.Connect());
  NetworkServerManagerClient m(server.Connect());
  const Context ctx;
  ::crv::test::ExpectEachReachesItsMethod(
      kNetworkServerService,
      {
          [&] { return c.GetDevices(ctx, {}, Within()).error(); },
          [&] { return c.PrepareActivation(ctx, {}, Within()).error(); },
          [&] { return c.Activate(ctx, {}, Within()).error(); },
          [&] { return c.Uplink(ctx, {}, Within()).error(); },
          [&] { return c.Downlink(ctx, {}, Within()).error(); },
      },
      seen);
  ::crv::test::ExpectEachReachesItsMethod(
      kNetworkServerManagerService, {[&] { return m.GetStatus(ctx, {}, Within()).error(); }}, seen);
  // Health is asked per service, under the full name of package and service as it appears in the
  // method paths.
  for (const char* name : {"networkserver.NetworkServer", "networkserver.NetworkServerManager"}) {
    auto h = server.Health(name);
    // Must be an ASSERT: the next line dereferences the result, which holds no status after a
    // failure.
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, rpc::health::HealthCheckResponse_ServingStatus::SERVING) << name;
  }
}

}  // namespace
}  // namespace crv::api::networkserver
