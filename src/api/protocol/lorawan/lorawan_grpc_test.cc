// The device and device-address registries' generated service code on loopback: every method
// through the generated clients, and the health service.

#include <gtest/gtest.h>

#include "api/protocol/lorawan/device.crv.grpc.h"
#include "api/protocol/lorawan/device_address.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::protocol::lorawan {
namespace {

using ::crv::rpc::server::Context;
using ::crv::test::Within;
using Empty = ::crv::api::runtime::Empty;

// Registered by a namespace-scope initializer because the environment has to be added before the
// tests start running. GoogleTest takes ownership of the object, so nothing here deletes it; the
// variable exists only for its initializer.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// The pointer has no initial value, so it must be set before the first call reaches a method.
struct Devices final : DeviceManagerServer {
  ::crv::test::SeenPaths* seen;
  CRV_TEST_NOTED_UNARY(GetDevice, DeviceIdentifier, Device)
  CRV_TEST_NOTED_UNARY(SetDevice, Device, Empty)
  CRV_TEST_NOTED_UNARY(DeleteDevice, DeviceIdentifier, Empty)
};
struct Addresses final : DevAddrManagerServer {
  ::crv::test::SeenPaths* seen;
  CRV_TEST_NOTED_UNARY(GetPrefixes, PrefixesRequest, PrefixesResponse)
  CRV_TEST_NOTED_UNARY(GetDevAddr, DevAddrRequest, DevAddrResponse)
};

TEST(LoRaWANGrpcTest, EveryMethodThroughTheGeneratedClients) {
  ::crv::test::SeenPaths seen;
  // Both services are declared before the server and therefore destroyed after it, so the
  // references handed over at registration outlive it.
  Devices devices;
  Addresses addresses;
  // One record serves both services, and both checks below read it.
  devices.seen = addresses.seen = &seen;
  ::crv::test::Loopback server([&](rpc::server::ServerBuilder& b) {
    RegisterDeviceManagerServer(b, devices);
    RegisterDevAddrManagerServer(b, addresses);
  });
  // Stops here if the server did not start, before the clients try to connect.
  ASSERT_EQ(server.error(), "");
  DeviceManagerClient d(server.Connect());
  DevAddrManagerClient a(server.Connect());
  const Context ctx;
  ::crv::test::ExpectEachReachesItsMethod(
      kDeviceManagerService,
      {
          [&] { return d.GetDevice(ctx, {}, Within()).error(); },
          [&] { return d.SetDevice(ctx, {}, Within()).error(); },
          [&] { return d.DeleteDevice(ctx, {}, Within()).error(); },
      },
      seen);
  ::crv::test::ExpectEachReachesItsMethod(
      kDevAddrManagerService,
      {
          [&] { return a.GetPrefixes(ctx, {}, Within()).error(); },
          [&] { return a.GetDevAddr(ctx, {}, Within()).error(); },
      },
      seen);
  // Health is asked for by full service name, with the package in front.
  for (const char* name : {"lorawan.DeviceManager", "lorawan.DevAddrManager"}) {
    auto h = server.Health(name);
    // The result may be dereferenced only after this check.
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, rpc::health::HealthCheckResponse_ServingStatus::SERVING) << name;
  }
}

}  // namespace
}  // namespace crv::api::protocol::lorawan
