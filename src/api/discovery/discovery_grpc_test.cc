// The discovery's generated service code on loopback: every method through the generated client,
// and a service without methods, which is registered, healthy and answers no call.

#include <gtest/gtest.h>

#include "api/discovery/discovery.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::discovery {
namespace {

using ::crv::rpc::server::Context;
using ::crv::test::Within;
using Empty = ::crv::api::runtime::Empty;

// Calling AddGlobalTestEnvironment in an initializer registers the environment before main runs
// the tests. GoogleTest takes ownership of the object and deletes it, so this pointer must not be
// deleted.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// Handles the Discovery methods and holds a borrowed pointer, seen, which must be set before the
// first call arrives.
struct Disco final : DiscoveryServer {
  ::crv::test::SeenPaths* seen;
  CRV_TEST_NOTED_UNARY(Announce, Announcement, Empty)
  CRV_TEST_NOTED_UNARY(GetAll, GetServiceRequest, AnnouncementsResponse)
  CRV_TEST_NOTED_UNARY(Get, GetRequest, Announcement)
  CRV_TEST_NOTED_UNARY(AddMetadata, MetadataRequest, Empty)
  CRV_TEST_NOTED_UNARY(DeleteMetadata, MetadataRequest, Empty)
  CRV_TEST_NOTED_UNARY(GetByAppID, GetByAppIDRequest, Announcement)
  CRV_TEST_NOTED_UNARY(GetByGatewayID, GetByGatewayIDRequest, Announcement)
  CRV_TEST_NOTED_UNARY(GetByAppEUI, GetByAppEUIRequest, Announcement)
};
struct Manager final : DiscoveryManagerServer {};

TEST(DiscoveryGrpcTest, EveryMethodThroughTheGeneratedClientAndAServiceWithoutMethods) {
  ::crv::test::SeenPaths seen;
  // Both services are declared before the server, so they are destroyed after it and outlive the
  // calls it serves.
  Disco disco;
  Manager manager;
  disco.seen = &seen;
  ::crv::test::Loopback server([&](rpc::server::ServerBuilder& b) {
    // The order matters: services()[1] below expects the manager second.
    RegisterDiscoveryServer(b, disco);
    RegisterDiscoveryManagerServer(b, manager);
  });
  // Stops the test when the server did not start, as the clients would have nothing to connect to.
  ASSERT_EQ(server.error(), "");
  DiscoveryClient c(server.Connect());
  // Has no methods to call; building it checks that the generated client exists and can be
  // constructed.
  [[maybe_unused]] DiscoveryManagerClient m(server.Connect());
  const Context ctx;
  ::crv::test::ExpectEachReachesItsMethod(
      kDiscoveryService,
      {
          [&] { return c.Announce(ctx, {}, Within()).error(); },
          [&] { return c.GetAll(ctx, {}, Within()).error(); },
          [&] { return c.Get(ctx, {}, Within()).error(); },
          [&] { return c.AddMetadata(ctx, {}, Within()).error(); },
          [&] { return c.DeleteMetadata(ctx, {}, Within()).error(); },
          [&] { return c.GetByAppID(ctx, {}, Within()).error(); },
          [&] { return c.GetByGatewayID(ctx, {}, Within()).error(); },
          [&] { return c.GetByAppEUI(ctx, {}, Within()).error(); },
      },
      seen);
  EXPECT_TRUE(kDiscoveryManagerService.methods.empty());
  ASSERT_EQ(server.server().services().size(), 2u);
  // Compares addresses: the server must list the generated descriptor itself, not an equal copy.
  EXPECT_EQ(server.server().services()[1], &kDiscoveryManagerService);
  for (const char* name : {"discovery.Discovery", "discovery.DiscoveryManager"}) {
    auto h = server.Health(name);
    // The result is dereferenced below, so a failed health call has to end the test here.
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, rpc::health::HealthCheckResponse_ServingStatus::SERVING) << name;
  }
  // The generated client offers no method, so the path is written by hand. Get exists on
  // discovery.Discovery but not on this service, and the server must answer UNIMPLEMENTED rather
  // than route by method name alone.
  auto r = rpc::server::testing::RawUnary(server.Channel(), "/discovery.DiscoveryManager/Get", "");
  EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace crv::api::discovery
