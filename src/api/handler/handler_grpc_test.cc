// The handler's generated service code on loopback: every method of its three services through
// the generated clients, and the unary chain of the application manager around a request that
// does not decode and around a link that answers itself.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "api/handler/handler.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::handler {
namespace {

namespace errors = ::crv::utils::errors;
namespace broker = ::crv::api::broker;
using ::crv::rpc::server::CallContext;
using ::crv::rpc::server::Context;
using ::crv::rpc::server::Responder;
using ::crv::test::Loopback;
using ::crv::test::SeenPaths;
using ::crv::test::Within;
using Empty = ::crv::api::runtime::Empty;

// Registered while the static objects are set up, because gtest must know an environment before
// the tests run. gtest takes ownership of it, so nothing deletes it here, and the variable exists
// only to hold the call.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// The three service implementations share one list of the paths they were called on, so calls to
// different services end up in a single order. An Impls must outlive the server it is registered
// with; the tests declare it before the Loopback, which is then destroyed first.
struct Impls {
  std::shared_ptr<SeenPaths> seen = std::make_shared<SeenPaths>();

  // The methods made by the macros note the call's path in seen; the path test below relies on
  // this for each of them.
  struct H final : HandlerServer {
    std::shared_ptr<SeenPaths> seen;
    CRV_TEST_NOTED_UNARY(ActivationChallenge, broker::ActivationChallengeRequest,
                         broker::ActivationChallengeResponse)
    CRV_TEST_NOTED_UNARY(Activate, broker::DeduplicatedDeviceActivationRequest,
                         DeviceActivationResponse)
  } handler;
  struct A final : ApplicationManagerServer {
    std::shared_ptr<SeenPaths> seen;
    CRV_TEST_NOTED_UNARY(RegisterApplication, ApplicationIdentifier, Empty)
    CRV_TEST_NOTED_UNARY(GetApplication, ApplicationIdentifier, Application)
    CRV_TEST_NOTED_UNARY(SetApplication, Application, Empty)
    CRV_TEST_NOTED_UNARY(DeleteApplication, ApplicationIdentifier, Empty)
    void GetDevice(CallContext& ctx, const DeviceIdentifier& req, Responder<Device> r) override {
      // Noted before the answer goes out, so a client that has its reply also finds the path in
      // the list.
      seen->Saw(ctx);
      Device d;
      d.AppID = req.AppID;
      d.DevID = req.DevID;
      r.Finish(d);
    }
    CRV_TEST_NOTED_UNARY(SetDevice, Device, Empty)
    CRV_TEST_NOTED_UNARY(DeleteDevice, DeviceIdentifier, Empty)
    CRV_TEST_NOTED_UNARY(GetDevicesForApplication, ApplicationIdentifier, DeviceList)
    CRV_TEST_NOTED_UNARY(DryDownlink, DryDownlinkMessage, DryDownlinkResult)
    CRV_TEST_NOTED_UNARY(DryUplink, DryUplinkMessage, DryUplinkResult)
    CRV_TEST_NOTED_UNARY(SimulateUplink, SimulatedUplinkMessage, Empty)
  } apps;
  struct M final : HandlerManagerServer {
    std::shared_ptr<SeenPaths> seen;
    CRV_TEST_NOTED_UNARY(GetStatus, StatusRequest, Status)
  } manager;

  // Hands the same list to all three; until this runs their own pointers are null and a call would
  // dereference one.
  Impls() { handler.seen = apps.seen = manager.seen = seen; }
  void Register(rpc::server::ServerBuilder& b) {
    RegisterHandlerServer(b, handler);
    RegisterApplicationManagerServer(b, apps);
    RegisterHandlerManagerServer(b, manager);
  }
};

struct Clients {
  explicit Clients(const rpc::server::Connection& c) : handler(c), apps(c), manager(c) {}
  HandlerClient handler;
  ApplicationManagerClient apps;
  HandlerManagerClient manager;
};

TEST(HandlerGrpcTest, EveryMethodThroughTheGeneratedClients) {
  Impls impls;
  Loopback server([&impls](rpc::server::ServerBuilder& b) { impls.Register(b); });
  ASSERT_EQ(server.error(), "");
  Clients c(server.Connect());
  const Context ctx;
  using Call = std::function<Error(const Clients&)>;
  // Each row pairs the path that the server should see with a call through the matching client.
  // The lambda drops the reply and returns only the error, which gives calls with different reply
  // types one signature.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"/handler.Handler/ActivationChallenge",
       [&](const Clients& cl) {
         return cl.handler.ActivationChallenge(ctx, {}, Within()).error();
       }},
      {"/handler.Handler/Activate",
       [&](const Clients& cl) { return cl.handler.Activate(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/RegisterApplication",
       [&](const Clients& cl) { return cl.apps.RegisterApplication(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/GetApplication",
       [&](const Clients& cl) { return cl.apps.GetApplication(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/SetApplication",
       [&](const Clients& cl) { return cl.apps.SetApplication(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/DeleteApplication",
       [&](const Clients& cl) { return cl.apps.DeleteApplication(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/GetDevice",
       [&](const Clients& cl) { return cl.apps.GetDevice(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/SetDevice",
       [&](const Clients& cl) { return cl.apps.SetDevice(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/DeleteDevice",
       [&](const Clients& cl) { return cl.apps.DeleteDevice(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/GetDevicesForApplication",
       [&](const Clients& cl) {
         return cl.apps.GetDevicesForApplication(ctx, {}, Within()).error();
       }},
      {"/handler.ApplicationManager/DryDownlink",
       [&](const Clients& cl) { return cl.apps.DryDownlink(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/DryUplink",
       [&](const Clients& cl) { return cl.apps.DryUplink(ctx, {}, Within()).error(); }},
      {"/handler.ApplicationManager/SimulateUplink",
       [&](const Clients& cl) { return cl.apps.SimulateUplink(ctx, {}, Within()).error(); }},
      {"/handler.HandlerManager/GetStatus",
       [&](const Clients& cl) { return cl.manager.GetStatus(ctx, {}, Within()).error(); }},
  };
  for (const auto& [path, call] : calls) {
    Error err = call(c);
    EXPECT_FALSE(err) << path << ": " << err.message();
    // The calls run one at a time and each has returned by now, so the last noted path belongs to
    // the call just made. A client method wired to another path would show here.
    auto seen = impls.seen->paths();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), path);
  }
  // One noted path per call and no more. This has to come before the callback call below, which
  // adds another GetDevice.
  EXPECT_EQ(impls.seen->paths().size(), calls.size());

  // The callback form carries the answer.
  DeviceIdentifier id;
  id.AppID = "app";
  id.DevID = "dev";
  // Carries the result from the callback to this thread: the get() below blocks until set_value
  // runs, so the captured reference is still valid then. A second callback would throw, as a
  // promise takes one value.
  std::promise<Result<Device>> got;
  c.apps.GetDevice(
      ctx, id, [&got](Result<Device> r) { got.set_value(std::move(r)); }, Within());
  auto d = got.get_future().get();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->DevID, "dev");

  // Health is asked by full service name, so each of the three must be known on its own and report
  // SERVING.
  for (const char* name :
       {"handler.Handler", "handler.ApplicationManager", "handler.HandlerManager"}) {
    auto h = server.Health(name);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, rpc::health::HealthCheckResponse_ServingStatus::SERVING) << name;
  }
}

// Notes each call it sees; answers the calls of one path itself.
class Link final : public rpc::server::UnaryServerLink {
 public:
  // Notes the path and the request's text, then goes one of two ways: it answers through done with
  // a not-found status when the path equals answer, or it moves done on to the next step. The
  // request arrives here already decoded.
  void Handle(const CallContext& call, const rpc::server::MessageRef& req, rpc::server::Next next,
              rpc::server::Done done) override {
    {
      // The lock covers only the note; it is released before done or next runs, so the rest of the
      // call does not run under it.
      std::lock_guard l(mu);
      seen.push_back(std::string(call.path()) + " " + req.String());
    }
    if (call.path() == answer) return done(errors::NewStatus(errors::Code::kNotFound, "gone"));
    next(std::move(done));
  }
  // Handle reads this without the lock, so it has to be set before the server starts.
  std::string answer;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(HandlerGrpcTest, AnUndecodableGetDeviceIsRefusedBeforeTheChain) {
  Impls impls;
  auto link = std::make_shared<Link>();
  Loopback server([&impls](rpc::server::ServerBuilder& b) { impls.Register(b); }, {{link}, {}});
  // Field 1 (app_id, a string) sent as a varint.
  auto r = rpc::server::testing::RawUnary(server.Channel(), "/handler.ApplicationManager/GetDevice",
                                          std::string("\x08\x01", 2));
  // 0x08 is field 1 with wire type 0, where a string needs wire type 2. The decoder's message
  // reaches the client unchanged under INTERNAL.
  EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.status.error_message(), "proto: wrong wireType = 0 for field AppID");
  EXPECT_TRUE(r.messages.empty());
  std::lock_guard l(link->mu);
  // Decoding comes before the chain, so neither the link nor the implementation hears of the call.
  EXPECT_TRUE(link->seen.empty());
  EXPECT_TRUE(impls.seen->paths().empty());
}

TEST(HandlerGrpcTest, ALinkThatAnswersItselfKeepsTheImplementationOut) {
  Impls impls;
  auto link = std::make_shared<Link>();
  link->answer = "/handler.ApplicationManager/GetDevice";
  Loopback server([&impls](rpc::server::ServerBuilder& b) { impls.Register(b); }, {{link}, {}});
  Clients c(server.Connect());
  DeviceIdentifier id;
  id.AppID = "app";
  auto refused = c.apps.GetDevice(Context(), id, Within());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status_code(), errors::Code::kNotFound);
  EXPECT_TRUE(impls.seen->paths().empty());
  // The link saw the decoded request; a call it passes on reaches the implementation.
  EXPECT_TRUE(c.apps.DeleteDevice(Context(), id, Within()).ok());
  EXPECT_EQ(impls.seen->paths(),
            std::vector<std::string>{"/handler.ApplicationManager/DeleteDevice"});
  std::lock_guard l(link->mu);
  ASSERT_EQ(link->seen.size(), 2u);
  // rfind with position 0 tests for a prefix. The space after the path matters, as
  // GetDevicesForApplication begins with the same letters.
  EXPECT_EQ(link->seen[0].rfind("/handler.ApplicationManager/GetDevice ", 0), 0u);
  EXPECT_NE(link->seen[0].find("app"), std::string::npos) << link->seen[0];
}

}  // namespace
}  // namespace crv::api::handler
