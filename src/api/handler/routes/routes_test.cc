// The application manager's routes over HTTP on loopback, through the gateway to a generated
// server with a small in-memory implementation.

#include "api/handler/routes/routes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "grpc/gateway/http_server.h"
#include "grpc/gateway/http_test_util.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/rpc/loopback.h"

namespace crv::api::handler::routes {
namespace {

namespace errors = ::crv::utils::errors;
namespace gw = ::crv::rpc::gateway;
using ::crv::rpc::server::CallContext;
using ::crv::rpc::server::Responder;
using Empty = ::crv::api::runtime::Empty;

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// the environment and deletes it; the constant exists only for its initialiser's effect.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// Notes each call as "Method app dev description"; devices are kept in memory.
struct Manager final : ApplicationManagerServer {
  // Guards seen and devices, which the RPC methods write and the test body drains through Seen.
  std::mutex mu;
  std::vector<std::string> seen;
  std::map<std::string, Device> devices;

  // Takes mu itself, and std::mutex is not recursive, so a method that also needs devices has to
  // call this before it locks.
  void Note(std::string what) {
    std::lock_guard l(mu);
    seen.push_back(std::move(what));
  }
  // Hands over the notes and leaves the list empty, so each check sees only the calls made since
  // the previous one.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return std::exchange(seen, {});
  }

  void RegisterApplication(CallContext&, const ApplicationIdentifier& r,
                           Responder<Empty> out) override {
    Note("RegisterApplication " + r.AppID);
    out.Finish(Empty{});
  }
  void GetApplication(CallContext&, const ApplicationIdentifier& r,
                      Responder<Application> out) override {
    Note("GetApplication " + r.AppID);
    Application a;
    a.AppID = r.AppID;
    // A fixed value next to the echoed ID, so the JSON answer shows one field from the request and
    // one from the server.
    a.PayloadFormat = "custom";
    out.Finish(a);
  }
  void SetApplication(CallContext&, const Application& r, Responder<Empty> out) override {
    // The decoder comes only from the body and the ID from the path, so one note shows that both
    // sources reached the request.
    Note("SetApplication " + r.AppID + " " + r.Decoder);
    out.Finish(Empty{});
  }
  void DeleteApplication(CallContext&, const ApplicationIdentifier& r,
                         Responder<Empty> out) override {
    Note("DeleteApplication " + r.AppID);
    out.Finish(Empty{});
  }
  void GetDevice(CallContext&, const DeviceIdentifier& r, Responder<Device> out) override {
    Note("GetDevice " + r.AppID + " " + r.DevID);
    std::lock_guard l(mu);
    // Same "app/dev" key as SetDevice writes, for example "a1/d1". A miss becomes the not-found
    // status that the gateway turns into a 404.
    auto it = devices.find(r.AppID + "/" + r.DevID);
    if (it == devices.end()) {
      out.Finish(errors::NewStatus(errors::Code::kNotFound, "device not found"));
    } else {
      out.Finish(it->second);
    }
  }
  void SetDevice(CallContext&, const Device& r, Responder<Empty> out) override {
    Note("SetDevice " + r.AppID + " " + r.DevID + " " + r.Description);
    std::lock_guard l(mu);
    // Stored under the IDs as they arrive, after the path has replaced those of the body, so a
    // later GET of a1/d1 answers with a1 and d1. A second set of the same pair overwrites the
    // first.
    devices[r.AppID + "/" + r.DevID] = r;
    out.Finish(Empty{});
  }
  void DeleteDevice(CallContext&, const DeviceIdentifier& r, Responder<Empty> out) override {
    Note("DeleteDevice " + r.AppID + " " + r.DevID);
    out.Finish(Empty{});
  }
  void GetDevicesForApplication(CallContext&, const ApplicationIdentifier& r,
                                Responder<DeviceList> out) override {
    Note("GetDevicesForApplication " + r.AppID);
    out.Finish(DeviceList{});
  }
// Fills in the methods that no route here calls. The #M turns the method's name into the error
// message, so a stray call would name itself.
#define CRV_UNUSED_METHOD(M, Req, Resp)                              \
  void M(CallContext&, const Req&, Responder<Resp> out) override {   \
    out.Finish(errors::NewStatus(errors::Code::kUnimplemented, #M)); \
  }
  CRV_UNUSED_METHOD(DryDownlink, DryDownlinkMessage, DryDownlinkResult)
  CRV_UNUSED_METHOD(DryUplink, DryUplinkMessage, DryUplinkResult)
  CRV_UNUSED_METHOD(SimulateUplink, SimulatedUplinkMessage, Empty)
#undef CRV_UNUSED_METHOD
};

// Runs the whole path for every test: an HTTP request goes to http_, through router_ and client_,
// over the loopback RPC connection to manager_, and the answer comes back the same way.
class HandlerRoutesTest : public ::testing::Test {
 protected:
  HandlerRoutesTest()
      : rpc_([this](rpc::server::ServerBuilder& b) {
          RegisterApplicationManagerServer(b, manager_);
        }),
        client_(rpc_.Connect()),
        http_(router_.AsHandler()) {
    // The routes are added before Listen, so no request can arrive at an empty router.
    RegisterApplicationManagerHandlerClient(router_, client_);
    // Port 0 lets the system pick a free port, so that parallel runs don't collide; the chosen one
    // is kept for Send.
    auto port = http_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    // The expectation above doesn't stop the constructor, so the result is read only when it holds
    // a port.
    port_ = port.ok() ? *port : 0;
  }
  gw::test::RawAnswer Send(std::string_view method, std::string_view target,
                           std::string_view body = "") {
    return gw::test::Send(port_, method, target, "", body);
  }

  // The order of these members matters. Each is built after what it uses: the server's callback
  // needs manager_, client_ connects through rpc_, and http_ takes its handler from router_.
  // Destruction runs in reverse, so the HTTP server goes first and the manager last.
  Manager manager_;
  ::crv::test::Loopback rpc_;
  ApplicationManagerClient client_;
  gw::Router router_;
  gw::HttpServer http_;
  int port_ = 0;
};

// The cases run in order against one manager, and the GET of a1/d1 relies on the earlier POST
// having stored that device.
TEST_F(HandlerRoutesTest, EachRouteReachesItsMethodPathValuesOverBody) {
  // Its IDs differ from those in every path, so the note tells where each value came from: "a1 d1"
  // is all path, while "a1 body-dev" on the route without a device ID takes the second from the
  // body.
  const std::string dev = R"({"app_id":"body-app","dev_id":"body-dev","description":"d"})";
  struct Case {
    const char *method, *target;
    std::string body;
    const char *seen, *answer;
  } cases[] = {
      {"POST", "/applications", R"({"app_id":"a1"})", "RegisterApplication a1", "{}"},
      // Both names: the lowerCamel one wins.
      {"POST", "/applications", R"({"app_id":"a1","appId":"a2"})", "RegisterApplication a2", "{}"},
      {"POST", "/applications", "", "RegisterApplication ", "{}"},
      {"GET", "/applications/a1", "", "GetApplication a1",
       R"({"app_id":"a1","payload_format":"custom"})"},
      {"POST", "/applications/a1", R"({"app_id":"other","decoder":"x"})", "SetApplication a1 x",
       "{}"},
      {"PUT", "/applications/a1", R"({"decoder":"y"})", "SetApplication a1 y", "{}"},
      {"DELETE", "/applications/a1", "", "DeleteApplication a1", "{}"},
      {"POST", "/applications/a1/devices/d1", dev, "SetDevice a1 d1 d", "{}"},
      {"PUT", "/applications/a1/devices/d2", dev, "SetDevice a1 d2 d", "{}"},
      {"POST", "/applications/a1/devices", dev, "SetDevice a1 body-dev d", "{}"},
      {"PUT", "/applications/a2/devices", dev, "SetDevice a2 body-dev d", "{}"},
      {"GET", "/applications/a1/devices/d1", "", "GetDevice a1 d1",
       R"({"app_id":"a1","dev_id":"d1","description":"d"})"},
      {"DELETE", "/applications/a1/devices/d1", "", "DeleteDevice a1 d1", "{}"},
      {"GET", "/applications/a1/devices", "", "GetDevicesForApplication a1", "{}"},
  };
  for (const Case& c : cases) {
    auto a = Send(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 200) << c.method << " " << c.target << " " << a.body;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target;
    // Comparing the whole list also proves that the request caused exactly one call.
    EXPECT_EQ(manager_.Seen(), std::vector<std::string>{c.seen}) << c.method << " " << c.target;
  }
}

TEST_F(HandlerRoutesTest, ErrorsAndBodies) {
  auto missing = Send("GET", "/applications/a1/devices/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"device not found","code":5,"message":"device not found"})");
  // The call did reach the manager, so this 404 is the method's own answer and not an unknown
  // route.
  EXPECT_EQ(manager_.Seen(), std::vector<std::string>{"GetDevice a1 nope"});

  // In turn: an unfinished object, an array in place of an object, a number for a string field,
  // and two values in one body. Each has to fail in the gateway, with code 3 in the answer and no
  // call to the manager.
  for (const char* bad : {"{", "[1]", R"({"app_id":5})", "{} {}"}) {
    auto a = Send("POST", "/applications", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_NE(a.body.find("\"code\":3"), std::string::npos) << bad << a.body;
  }
  EXPECT_TRUE(manager_.Seen().empty());

  // A known path with an unregistered method gives 405, and /applications has only POST. A path
  // that matches no pattern gives 404.
  EXPECT_EQ(Send("PATCH", "/applications/a1", "{}").status, 405);
  EXPECT_EQ(Send("GET", "/applications").status, 405);
  EXPECT_EQ(Send("GET", "/devices").status, 404);

  // The cap of 4 MiB holds on the routes, for a declared length and for a chunked body.
  EXPECT_EQ(Send("POST", "/applications", std::string((4 << 20) + 1, ' ')).status, 413);
  // Written out by hand because the body must come without a Content-Length, so the size can only
  // be found out while reading.
  std::string chunked =
      "POST /applications HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  // Each chunk holds 1024 bytes, 400 in hex, and 5 * 1024 of them make 5 MiB, which is past the
  // cap of 4 MiB.
  for (int i = 0; i < 5 * 1024; ++i) chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(gw::test::Exchange(port_, chunked).status, 413);
  EXPECT_TRUE(manager_.Seen().empty());
}

}  // namespace
}  // namespace crv::api::handler::routes
