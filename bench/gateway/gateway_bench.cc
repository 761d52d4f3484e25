// GET /announcements/broker over HTTP with eight keep-alive clients: through the whole JSON front
// (paging and request-log wrappers, router, route, header metadata, the generated client) and
// beside it a bare HTTP handler that makes the same call through the generated client with empty
// chains and answers its JSON. Goal: the front costs at most 1.3 times the bare handler.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/discovery/discovery.crv.grpc.h"
#include "api/discovery/routes/routes.h"
#include "core/proxy/proxy.h"
#include "grpc/gateway/http_server.h"
#include "grpc/server/service.h"
#include "log/log.h"

namespace {

namespace rs = crv::rpc::server;
namespace gw = crv::rpc::gateway;
namespace errors = crv::utils::errors;
using namespace crv::api::discovery;  // NOLINT
using Empty = crv::api::runtime::Empty;

// Threads per benchmark, each with its own connection. The label in BM_GatewayFront spells out the
// 8 by hand, so change both together.
constexpr int kClients = 8;

class Disco final : public DiscoveryServer {
 public:
  Disco() {
    for (int i = 0; i < 3; ++i) {
      Announcement& a = answer_.Services.emplace_back();
      a.ID = "broker-" + std::to_string(i);
      a.ServiceName = "broker";
      a.NetAddress = "10.0.0." + std::to_string(i) + ":1902";
      a.Public = true;
    }
  }
  void GetAll(rs::CallContext&, const GetServiceRequest&,
              rs::Responder<AnnouncementsResponse> r) override {
    r.Finish(answer_);
  }
// #M turns the method name into the error message, so Get finishes with kUnimplemented and the
// text "Get".
#define CRV_UNUSED_METHOD(M, Req, Resp)                                  \
  void M(rs::CallContext&, const Req&, rs::Responder<Resp> r) override { \
    r.Finish(errors::NewStatus(errors::Code::kUnimplemented, #M));       \
  }
  CRV_UNUSED_METHOD(Announce, Announcement, Empty)
  CRV_UNUSED_METHOD(Get, GetRequest, Announcement)
  CRV_UNUSED_METHOD(AddMetadata, MetadataRequest, Empty)
  CRV_UNUSED_METHOD(DeleteMetadata, MetadataRequest, Empty)
  CRV_UNUSED_METHOD(GetByAppID, GetByAppIDRequest, Announcement)
  CRV_UNUSED_METHOD(GetByGatewayID, GetByGatewayIDRequest, Announcement)
  CRV_UNUSED_METHOD(GetByAppEUI, GetByAppEUIRequest, Announcement)
#undef CRV_UNUSED_METHOD

 private:
  AnnouncementsResponse answer_;
};

// Both HTTP servers beside one gRPC server, for the whole program.
struct Setup {
  Disco disco;
  std::unique_ptr<rs::Server> rpc;
  std::unique_ptr<DiscoveryClient> client;
  gw::Router router;
  std::unique_ptr<gw::HttpServer> front;
  httplib::Server bare;
  std::thread bare_thread;
  int front_port = 0, bare_port = 0;

  Setup() {
    rs::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port. The number comes back through port, which is read
    // only after BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    RegisterDiscoveryServer(b, disco);
    auto server = b.BuildAndStart();
    if (!server.ok()) {
      std::fprintf(stderr, "%s\n", server.error().message().c_str());
      std::abort();
    }
    rpc = std::move(*server);
    // Both HTTP paths call through this one client, so the gRPC hop costs them the same and the
    // difference lies in the front.
    client = std::make_unique<DiscoveryClient>(rs::Connection(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials())));

    routes::RegisterDiscoveryHandlerClient(router, *client);
    // Pagination is the outer wrapper: a request passes it first, then the logger, then the
    // router.
    front = std::make_unique<gw::HttpServer>(crv::core::proxy::WithPagination(
        crv::core::proxy::WithLogger(router.AsHandler(), crv::log::Noop())));
    front_port = *front->Listen("127.0.0.1", 0);

    // httplib holds a worker for as long as a keep-alive connection lasts, so the pool needs at
    // least kClients threads; 16 leaves room for 8.
    bare.new_task_queue = [] { return new httplib::ThreadPool(16); };
    bare.Get("/announcements/broker", [this](const httplib::Request&, httplib::Response& res) {
      GetServiceRequest req;
      req.ServiceName = "broker";
      auto answer = client->GetAll(rs::Context(), req);
      if (!answer.ok()) {
        res.status = 500;
        return;
      }
      res.set_content(answer->MarshalJSON(), "application/json");
    });
    // Binding here, not on the thread below, makes the port known before the constructor returns.
    bare_port = bare.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks while the server runs, hence the thread. Nothing joins it, which
    // relies on Shared never destroying Setup.
    bare_thread = std::thread([this] { bare.listen_after_bind(); });
  }
};

// All benchmark threads may call this at once: the static's initialization lets one build the
// servers while the others wait. Callers evaluate it before Run starts, so setup stays out of the
// timed loop.
Setup& Shared() {
  static Setup* s = new Setup();  // lives as long as the process: gRPC's queue must not go first
  return *s;
}

void Run(benchmark::State& state, int port) {
  // One client per benchmark thread. It connects on its first request, and keep-alive spares later
  // iterations that cost.
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  for (auto _ : state) {
    auto res = c.Get("/announcements/broker");
    // A null result means the transport failed; a status other than 200 includes the bare
    // handler's 500. SkipWithError does not leave the loop by itself, so the break is needed.
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
}

void BM_BareHandler(benchmark::State& state) { Run(state, Shared().bare_port); }
// Real time, because the work happens on server threads that the client threads' CPU time would
// miss.
BENCHMARK(BM_BareHandler)->Threads(kClients)->UseRealTime();

void BM_GatewayFront(benchmark::State& state) {
  // The label only prints the goal; nothing here compares the results. If the bare handler took
  // 100 us, the front could take up to 130 us.
  state.SetLabel("vs BM_BareHandler/real_time/threads:8 goal <= 1.3");
  Run(state, Shared().front_port);
}
BENCHMARK(BM_GatewayFront)->Threads(kClients)->UseRealTime();

}  // namespace

// The servers start when a benchmark first runs, so merely listing the benchmarks opens no ports.
BENCHMARK_MAIN();
