// A component's caller check with the caller's announcement cached and its key parsed, beside the
// signature and claims check alone (ValidateJWT with the parsed key), on the same token.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "api/discovery/discovery.crv.grpc.h"
#include "api/pool/dial.h"
#include "config/memory_reader.h"
#include "core/component/component.h"
#include "grpc/crvctx/context.h"
#include "utils/errors/errors.h"
#include "utils/security/cert.h"
#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace {

using namespace std::chrono_literals;
using crv::api::discovery::Announcement;
using Empty = crv::api::runtime::Empty;
namespace rpc = crv::rpc;

// Discovery that knows one router.
struct Disco final : crv::api::discovery::DiscoveryServer {
  // Filled in by Setup before the server starts and only read afterwards, so the handlers need no
  // lock.
  Announcement router;
  void Announce(rpc::server::CallContext&, const Announcement&,
                rpc::server::Responder<Empty> r) override {
    r.Finish(Empty{});
  }
  // A request for another service name gets an empty list, not an error.
  void GetAll(rpc::server::CallContext&, const crv::api::discovery::GetServiceRequest& req,
              rpc::server::Responder<crv::api::discovery::AnnouncementsResponse> r) override {
    crv::api::discovery::AnnouncementsResponse res;
    if (req.ServiceName == "router") res.Services.push_back(router);
    r.Finish(res);
  }
// Stamps out the remaining handlers of the interface, each finishing with an internal error, so a
// lookup other than GetAll fails instead of passing with an empty answer.
#define CRV_UNUSED(M, Req, Resp)                                     \
  void M(rpc::server::CallContext&, const crv::api::discovery::Req&, \
         rpc::server::Responder<Resp> r) override {                  \
    r.Finish(crv::utils::errors::NewErrInternal("unused"));          \
  }
  CRV_UNUSED(Get, GetRequest, Announcement)
  CRV_UNUSED(AddMetadata, MetadataRequest, Empty)
  CRV_UNUSED(DeleteMetadata, MetadataRequest, Empty)
  CRV_UNUSED(GetByAppID, GetByAppIDRequest, Announcement)
  CRV_UNUSED(GetByGatewayID, GetByGatewayIDRequest, Announcement)
  CRV_UNUSED(GetByAppEUI, GetByAppEUIRequest, Announcement)
#undef CRV_UNUSED
};

// mkdtemp overwrites the six X characters in place, hence the mutable t.data(). The result is an
// empty string when no directory could be made.
std::string TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "crv-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : std::string();
}

// The world both benchmarks share: a discovery server in this process, the component under test as
// a broker connected to it, and a router's key, token and request metadata. The constructor aborts
// the process if the component does not start or the router is still refused after a retry, so no
// benchmark times a refusal path.
struct Setup {
  Disco disco;
  std::unique_ptr<rpc::server::Server> server;
  std::string caller_dir = TempDir(), callee_dir = TempDir();
  std::unique_ptr<crv::core::component::Component> callee;
  crv::utils::security::PrivateKey caller_key;
  std::string token;
  rpc::crvctx::Context incoming;

  Setup() {
    // Set before the component is made, since the discovery server below listens without TLS.
    crv::api::pool::AllowInsecureFallback(true);
    (void)crv::utils::security::GenerateKeypair(caller_dir);
    (void)crv::utils::security::GenerateKeypair(callee_dir);
    caller_key = *crv::utils::security::LoadKeypair(caller_dir);
    // The ID here, the one in the token and the one in the metadata must all be router-1, and the
    // public key must belong to the pair that signs the token; otherwise the check would refuse
    // the caller.
    disco.router.ID = "router-1";
    disco.router.ServiceName = "router";
    disco.router.PublicKey = *crv::utils::security::PublicPEM(caller_key);
    rpc::server::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    RegisterDiscoveryServer(b, disco);
    server = std::move(*b.BuildAndStart());
    crv::config::MemoryReader settings{{"id", "broker-1"},
                                       {"key-dir", callee_dir},
                                       {"discovery-address", "127.0.0.1:" + std::to_string(port)}};
    auto c = crv::core::component::Component::New(settings, nullptr, "broker", "127.0.0.1:1902");
    if (!c.ok()) {
      std::fprintf(stderr, "component: %s\n", c.error().message().c_str());
      std::abort();
    }
    callee = std::move(*c);
    // Signed once for one hour, and both benchmarks present this same token in every iteration.
    token = *crv::utils::security::BuildJWT("router-1", 1h, caller_key);
    incoming = rpc::crvctx::Context().WithIncomingMetadata(
        rpc::crvctx::Metadata{{"id", "router-1"}, {"service-name", "router"}, {"token", token}});
    // Warm: the routers fetched, the key parsed.
    bool ok = false;
    // The result is read as soon as the call returns, so a callback still to come counts as not ok
    // and leads to the one retry after 200 ms.
    callee->ValidateNetworkContext(incoming, [&](auto r) { ok = r.ok(); });
    if (!ok) {
      std::this_thread::sleep_for(200ms);
      callee->ValidateNetworkContext(incoming, [&](auto r) { ok = r.ok(); });
    }
    if (!ok) std::abort();
    // The keys were read at start-up; the setup lives to the end of the process.
    std::filesystem::remove_all(caller_dir);
    std::filesystem::remove_all(callee_dir);
  }
};

// Built by whichever benchmark runs first and reused by the other. It is never deleted, so neither
// the server nor the component is torn down during static destruction at exit.
Setup& S() {
  static Setup* s = new Setup;
  return *s;
}

void BM_ValidateJWTParsedKey(benchmark::State& state) {
  Setup& s = S();
  // Parsed outside the loop, so that the yardstick pays for the signature and claims only. Reading
  // the system clock stays inside the timed part.
  auto key = *crv::utils::security::ParseECPublicKeyPEM(s.disco.router.PublicKey);
  for (auto _ : state) {
    auto r = crv::utils::security::ValidateJWT(s.token, key, std::chrono::system_clock::now());
    if (!r.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateJWTParsedKey);

void BM_ValidateNetworkContext(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    bool ok = false;
    // The callback has to run before the call returns, as it does once the setup is warm: ok is
    // read on the next line and lives for one iteration only.
    s.callee->ValidateNetworkContext(s.incoming, [&](auto r) { ok = r.ok(); });
    if (!ok) state.SkipWithError("refused");
  }
  state.SetLabel("vs BM_ValidateJWTParsedKey goal <= 1.2");
}
BENCHMARK(BM_ValidateNetworkContext);

}  // namespace

BENCHMARK_MAIN();
