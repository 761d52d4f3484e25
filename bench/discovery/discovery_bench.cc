// GetAll("broker") over 20 cached announcements through the discovery server as its command
// starts it (the component's server options and links, the store cache, the availability filter)
// over loopback gRPC, beside the generated Discovery server with empty chains answering the same
// 20 announcements from memory on the callback thread. Both wait on the loopback round trip, so
// they are timed by the wall clock; the Redis address comes from CRV_REDIS_ADDRESS (bench/run
// starts one).

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/discovery/discovery.crv.grpc.h"
#include "common/alloc_counter.h"
#include "common/redis.h"
#include "config/memory_reader.h"
#include "core/component/component.h"
#include "core/discovery/announcement/redis_store.h"
#include "core/discovery/discovery.h"
#include "grpc/rpcerror/rpcerror.h"
#include "utils/security/keys.h"

namespace {

namespace pb = crv::api::discovery;
namespace disc = crv::core::discovery;
using crv::rpc::server::Responder;

// Adds a suffix of its own to the shared prefix. The qualified name is needed, as a plain
// BenchPrefix would call this function again.
std::string BenchPrefix() { return crv::bench::BenchPrefix() + ":discovery"; }

// Builds broker-100 to broker-119, starting at 100 so that all the IDs have the same length. The
// count must stay in step with the 20 that RunGetAll checks for.
std::vector<pb::Announcement> Brokers() {
  std::vector<pb::Announcement> out;
  for (int i = 0; i < 20; ++i) {
    pb::Announcement a;
    a.ID = "broker-" + std::to_string(100 + i);
    a.ServiceName = "broker";
    a.ServiceVersion = "v2.4.1";
    a.Description = "The broker of region " + std::to_string(i);
    a.NetAddress = a.ID + ".example.org:1902";
    // Filler between PEM markers: it gives the field a fixed length to carry and is no usable key.
    a.PublicKey =
        "-----BEGIN PUBLIC KEY-----\n" + std::string(120, 'K') + "\n-----END PUBLIC KEY-----\n";
    a.Certificate =
        "-----BEGIN CERTIFICATE-----\n" + std::string(600, 'C') + "\n-----END CERTIFICATE-----\n";
    out.push_back(std::move(a));
  }
  return out;
}

// The yardstick: answers every GetAll on the callback thread with the list it holds.
class Bare final : public pb::DiscoveryServer {
 public:
  // The response is assembled once here and only read afterwards, so concurrent calls can share it
  // without a lock.
  explicit Bare(std::vector<pb::Announcement> list) { response_.Services = std::move(list); }
  // RunGetAll calls GetAll alone. This handler and the others exist to complete the interface and
  // answer with empty messages.
  void Announce(crv::rpc::server::CallContext&, const pb::Announcement&,
                Responder<crv::api::runtime::Empty> r) override {
    r.Finish(crv::api::runtime::Empty{});
  }
  void GetAll(crv::rpc::server::CallContext&, const pb::GetServiceRequest&,
              Responder<pb::AnnouncementsResponse> r) override {
    r.Finish(response_);
  }
  void Get(crv::rpc::server::CallContext&, const pb::GetRequest&,
           Responder<pb::Announcement> r) override {
    r.Finish(pb::Announcement{});
  }
  void AddMetadata(crv::rpc::server::CallContext&, const pb::MetadataRequest&,
                   Responder<crv::api::runtime::Empty> r) override {
    r.Finish(crv::api::runtime::Empty{});
  }
  void DeleteMetadata(crv::rpc::server::CallContext&, const pb::MetadataRequest&,
                      Responder<crv::api::runtime::Empty> r) override {
    r.Finish(crv::api::runtime::Empty{});
  }
  void GetByAppID(crv::rpc::server::CallContext&, const pb::GetByAppIDRequest&,
                  Responder<pb::Announcement> r) override {
    r.Finish(pb::Announcement{});
  }
  void GetByGatewayID(crv::rpc::server::CallContext&, const pb::GetByGatewayIDRequest&,
                      Responder<pb::Announcement> r) override {
    r.Finish(pb::Announcement{});
  }
  void GetByAppEUI(crv::rpc::server::CallContext&, const pb::GetByAppEUIRequest&,
                   Responder<pb::Announcement> r) override {
    r.Finish(pb::Announcement{});
  }

 private:
  pb::AnnouncementsResponse response_;
};

// Serves what add registers (add sets the listening port) on loopback and times GetAll("broker")
// on one connection.
void RunGetAll(benchmark::State& state,
               const std::function<void(crv::rpc::server::ServerBuilder&, int*)>& add,
               crv::rpc::server::ClientChains chains) {
  // gRPC writes the port it picked for \":0\" through this pointer while the server starts, so the
  // value is good only after BuildAndStart and the variable must outlive that call.
  int port = 0;
  crv::rpc::server::ServerBuilder b;
  add(b, &port);
  auto server = b.BuildAndStart();
  if (!server.ok()) {
    state.SkipWithError("the server did not start");
    return;
  }
  crv::rpc::server::Connection conn(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()),
      std::move(chains));
  pb::DiscoveryClient client(conn);
  pb::GetServiceRequest req;
  req.ServiceName = "broker";
  // An untimed call first: it sets up the connection, lets a cache behind the server fill, and
  // proves that the full list comes back before anything is measured.
  auto first = client.GetAll({}, req);
  if (!first.ok() || first->Services.size() != 20) {
    state.SkipWithError("GetAll did not list the 20 brokers");
    (*server)->Shutdown(std::chrono::system_clock::now());
    return;
  }
  // Read after the warming call, so that its allocations stay out. The count covers the whole
  // process, so allocs/op holds the server's share as well as the client's.
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    auto got = client.GetAll({}, req);
    if (!got.ok()) {
      state.SkipWithError("GetAll failed");
      // Leaves the loop rather than the function, so that the server is still shut down below.
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  crv::bench::ReportAllocations(state, allocs);
  (*server)->Shutdown(std::chrono::system_clock::now());
}

void BM_DiscoveryGetAll(benchmark::State& state) {
  auto client = crv::bench::RedisClient(&state);
  if (!client) return;
  // A prefix of this run's own keeps announcements left by other runs out of the list, which must
  // hold exactly 20.
  const std::string prefix = BenchPrefix();
  auto store = std::make_shared<disc::announcement::RedisAnnouncementStore>(client, prefix);
  disc::Discovery discovery(store);
  discovery.WithCache(disc::announcement::DefaultCacheOptions());
  const std::vector<pb::Announcement> brokers = Brokers();
  // Announced through the discovery object rather than written to the store directly. A failure
  // here is reported as Redis not answering.
  for (const auto& a : brokers) {
    if (!discovery.Announce(a).ok()) {
      state.SkipWithError("no redis-server answers at CRV_REDIS_ADDRESS");
      return;
    }
  }
  // Plaintext, as the yardstick: the comparison is of what the server does, not of TLS.
  std::string dir = (std::filesystem::temp_directory_path() / "crv-bench-XXXXXX").string();
  // The order matters: mkdtemp puts the real name into dir, and only then may GenerateKeypair
  // write there.
  if (mkdtemp(dir.data()) == nullptr || !crv::utils::security::GenerateKeypair(dir).ok()) {
    state.SkipWithError("no key pair");
    return;
  }
  crv::config::MemoryReader settings{{"id", "discovery"}, {"key-dir", dir}};
  auto component =
      crv::core::component::Component::New(settings, nullptr, "discovery", "127.0.0.1:1900");
  // Removed before the result is looked at, so that the directory goes away on the failure path
  // too. The component has to be done with its key files by the time New returns.
  std::filesystem::remove_all(dir);
  if (!component.ok() || !discovery.Init(**component).ok()) {
    state.SkipWithError("the component did not start");
    return;
  }
  // The server's own options go in first and choose the port, then the discovery service is
  // registered. The client carries the rpcerror link on unary calls, where the yardstick's client
  // has no links at all.
  RunGetAll(
      state,
      [&](crv::rpc::server::ServerBuilder& b, int* port) {
        (*component)->ServerOptions(b, "127.0.0.1:0", port);
        discovery.RegisterRPC(b);
      },
      crv::rpc::server::ClientChains{{crv::rpc::rpcerror::UnaryClientLink()}, {}});
  // RunGetAll has already shut the server down, so no call is under way here. The announcements
  // are then deleted one by one, and a failed delete is ignored because the prefix is not used
  // again.
  discovery.Shutdown();
  for (const auto& a : brokers) (void)store->Delete("broker", a.ID);
  // The goal is a ratio of wall times: with the yardstick at 100 us, this benchmark should take at
  // most 130 us. UseRealTime appends /real_time to the yardstick's name, so the label carries it
  // too.
  state.SetLabel("vs BM_BareDiscoveryGetAll/real_time goal <= 1.3");
}
BENCHMARK(BM_DiscoveryGetAll)->UseRealTime();

void BM_BareDiscoveryGetAll(benchmark::State& state) {
  // Declared outside RunGetAll because the server refers to it until that function returns.
  Bare bare(Brokers());
  RunGetAll(state,
            [&](crv::rpc::server::ServerBuilder& b, int* port) {
              b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
              pb::RegisterDiscoveryServer(b, bare);
            },
            {});
}
BENCHMARK(BM_BareDiscoveryGetAll)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
