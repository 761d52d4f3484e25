// The router's gateway streams over 100 loopback connections of their own, each gateway with an
// Uplink stream and a Subscribe stream, the router's limits raised and its logs at warn:
//  - uplinks per second from 1,000 gateways to a broker stand-in that counts what its Associate
//    stream reads, found through a discovery stand-in for the uplinks' address, 256 uplinks per
//    iteration on as many streams, beside 256 uplinks written straight onto one Associate stream;
//    uplinks the road dropped are printed;
//  - the resident memory of 10,000 open streams (5,000 gateways). Client and server share the
//    process, so the figure per stream holds both sides' share: an upper bound of the router's.

#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/discovery/discovery.crv.grpc.h"
#include "api/router/router.crv.grpc.h"
#include "config/memory_reader.h"
#include "core/component/component.h"
#include "core/router/router.h"
#include "core/router/rpc.h"
#include "core/types/dev_addr_prefix.h"
#include "grpc/crvctx/crvctx.h"
#include "log/adapter/adapter.h"
#include "log/handlers/cli/cli.h"
#include "rpc/uplink.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace {

namespace router = crv::core::router;
namespace rs = crv::rpc::server;
namespace disc = crv::api::discovery;
using crv::bench::rpc::Tally;

constexpr int kConnections = 100;
constexpr int kRound = 256;

std::unique_ptr<rs::Server> Serve(const std::function<void(rs::ServerBuilder&)>& add, int* port,
                                  std::shared_ptr<::grpc::ServerCredentials> creds =
                                      ::grpc::InsecureServerCredentials()) {
  rs::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", creds, port);
  b.grpc().AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 65535);
  add(b);
  auto server = b.BuildAndStart();
  return server.ok() ? std::move(*server) : nullptr;
}

// Lists one broker, for every address of 26000000/7.
class DiscoveryStandIn final : public disc::DiscoveryServer {
 public:
  DiscoveryStandIn(int broker_port, std::string cert) {
    broker_.ID = "b1";
    broker_.ServiceName = "broker";
    broker_.NetAddress = "127.0.0.1:" + std::to_string(broker_port);
    broker_.Certificate = std::move(cert);  // the router's calls carry credentials: TLS only
    broker_.Metadata.push_back(disc::Metadata{disc::Metadata_DevAddrPrefix{
        crv::core::types::ParseDevAddrPrefix("26000000/7")->Bytes()}});
  }
  void Announce(rs::CallContext&, const disc::Announcement&,
                rs::Responder<crv::api::runtime::Empty> r) override {
    r.Finish(crv::api::runtime::Empty{});
  }
  void GetAll(rs::CallContext&, const disc::GetServiceRequest& req,
              rs::Responder<disc::AnnouncementsResponse> r) override {
    disc::AnnouncementsResponse res;
    if (req.ServiceName == "broker") res.Services.push_back(broker_);
    r.Finish(res);
  }
  void Get(rs::CallContext&, const disc::GetRequest&, rs::Responder<disc::Announcement> r) override {
    r.Finish(broker_);
  }
  void AddMetadata(rs::CallContext&, const disc::MetadataRequest&,
                   rs::Responder<crv::api::runtime::Empty> r) override {
    r.Finish(crv::api::runtime::Empty{});
  }
  void DeleteMetadata(rs::CallContext&, const disc::MetadataRequest&,
                      rs::Responder<crv::api::runtime::Empty> r) override {
    r.Finish(crv::api::runtime::Empty{});
  }
  void GetByAppID(rs::CallContext&, const disc::GetByAppIDRequest&,
                  rs::Responder<disc::Announcement> r) override {
    r.Finish(crv::utils::errors::NewErrNotFound("none"));
  }
  void GetByGatewayID(rs::CallContext&, const disc::GetByGatewayIDRequest&,
                      rs::Responder<disc::Announcement> r) override {
    r.Finish(crv::utils::errors::NewErrNotFound("none"));
  }
  void GetByAppEUI(rs::CallContext&, const disc::GetByAppEUIRequest&,
                   rs::Responder<disc::Announcement> r) override {
    r.Finish(crv::utils::errors::NewErrNotFound("none"));
  }

 private:
  disc::Announcement broker_;
};

// A router on loopback with its component, and the gateways' streams to it.
class Gateways {
 public:
  Gateways(const std::string& key_dir, const std::string& discovery_address) {
    // CRV_BENCH_LOG set: every entry to stderr, to see why uplinks were dropped.
    std::FILE* null = std::getenv("CRV_BENCH_LOG") ? stderr : std::fopen("/dev/null", "w");
    auto log = crv::log::adapter::Wrap(std::make_shared<crv::log::Logger>(
        std::getenv("CRV_BENCH_LOG") ? crv::log::Level::kDebug : crv::log::Level::kWarn,
        std::make_shared<crv::log::handlers::cli::Handler>(null, false)));
    crv::config::MemoryReader settings{
        {"id", "r1"}, {"key-dir", key_dir}, {"discovery-address", discovery_address}};
    auto c = crv::core::component::Component::New(settings, log, "router", "127.0.0.1:1901");
    if (!c.ok()) {
      error = c.error().message();
      return;
    }
    component_ = std::move(*c);
    router::Options o;
    o.log = log;
    o.uplink_rate = 1'000'000'000;
    o.status_rate = 1'000'000'000;
    // Callers without tokens are served as untrusted: no key checks to set up here.
    crv::config::MemoryReader rs_settings;
    rs_settings.Set(router::kSkipVerifyKey, true);
    router_ = std::make_unique<router::Router>(rs_settings, o);
    if (crv::Status s = router_->Init(*component_); !s.ok()) {
      error = s.error().message();
      return;
    }
    rpc_ = std::make_unique<router::RouterRPC>(*router_, *component_, o);
    int port = 0;
    server_ = Serve([this](rs::ServerBuilder& b) { rpc_->RegisterRPC(b); }, &port);
    if (!server_) {
      error = "router did not start";
      return;
    }
    for (int i = 0; i < kConnections; ++i) {
      ::grpc::ChannelArguments args;
      args.SetInt("crv-connection", i);  // a connection of its own
      auto ch = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                            ::grpc::InsecureChannelCredentials(), args);
      ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
      clients_.push_back(std::make_unique<crv::api::router::RouterClient>(rs::Connection(ch)));
    }
  }
  ~Gateways() {
    for (auto& s : uplinks) s.Cancel();
    for (auto& s : subscriptions_) s.Cancel();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    if (router_) router_->Shutdown();
    if (component_) component_->Workers().Stop();
  }

  // n gateways with both streams, each Uplink stream having carried one message.
  bool Open(int n) {
    crv::api::router::UplinkMessage invalid;
    invalid.Message.emplace();  // handled and refused: the stream reads on
    for (int i = 0; i < n; ++i) {
      const std::string id = "gw-" + std::to_string(i);
      const std::vector<std::pair<std::string_view, std::string_view>> md{{"id", id}};
      const auto ctx =
          crv::rpc::crvctx::OutgoingContextWithMergedMetadata(crv::rpc::crvctx::Context(), md);
      auto& client = *clients_[static_cast<std::size_t>(i % kConnections)];
      auto up = client.Uplink(ctx);
      auto sub = client.Subscribe(ctx, crv::api::router::SubscribeRequest{});
      if (!up.ok() || !sub.ok() || !up->Send(invalid).ok()) return false;
      uplinks.push_back(std::move(*up));
      subscriptions_.push_back(std::move(*sub));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (router_->gateways() < static_cast<std::size_t>(n) ||
           !router_->FindGateway("gw-" + std::to_string(n - 1))->schedule().IsActive()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string error;
  std::vector<crv::api::router::Router_UplinkClient> uplinks;

 private:
  std::unique_ptr<crv::core::component::Component> component_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<router::RouterRPC> rpc_;
  std::unique_ptr<rs::Server> server_;
  std::vector<std::unique_ptr<crv::api::router::RouterClient>> clients_;
  std::vector<crv::api::router::Router_SubscribeClient> subscriptions_;
};

// An unconfirmed data uplink from 26000001 at 868.1 MHz, SF7.
crv::api::router::UplinkMessage DataUplink() {
  crv::api::router::UplinkMessage up;
  up.Payload = std::vector<std::uint8_t>{0x40, 0x01, 0x00, 0x00, 0x26, 0x00, 0x01, 0x00,
                                         0x01, 0xaa, 0, 0, 0, 0};
  auto& md = up.ProtocolMetadata.MutableLoRaWAN();
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  up.GatewayMetadata.Frequency = 868'100'000;
  up.GatewayMetadata.Timestamp = 1'000'000'000;
  up.GatewayMetadata.RSSI = -100;
  up.GatewayMetadata.SNR = 7;
  return up;
}

// The broker that counts and the discovery server that lists it.
// The router's key folder holds the certificate both stand-ins serve with, as its root.
struct StandIns {
  StandIns() {
    char dir_template[] = "/tmp/crv-router-bench-XXXXXX";
    dir = mkdtemp(dir_template);
    namespace sec = crv::utils::security;
    if (!sec::GenerateKeypair(dir).ok() || !sec::GenerateCert(dir, "bench", {"127.0.0.1"}).ok()) {
      return;
    }
    const std::string cert = sec::LoadCert(dir).value_or("");
    const std::string key = sec::ReadFile(dir + "/server.key").value_or("");
    if (!sec::WriteFileAtomic(dir + "/ca.cert", cert, 0644).ok()) return;
    ::grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({key, cert});
    int broker_port = 0, discovery_port = 0;
    broker_server = Serve(
        [&](rs::ServerBuilder& b) { crv::api::broker::RegisterBrokerServer(b, broker); },
        &broker_port, ::grpc::SslServerCredentials(tls));
    discovery = std::make_unique<DiscoveryStandIn>(broker_port, cert);
    discovery_server =
        Serve([&](rs::ServerBuilder& b) { disc::RegisterDiscoveryServer(b, *discovery); },
              &discovery_port, ::grpc::SslServerCredentials(tls));
    discovery_address = "127.0.0.1:" + std::to_string(discovery_port);
  }
  ~StandIns() {
    for (auto* s : {&broker_server, &discovery_server}) {
      if (*s) (*s)->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
    std::filesystem::remove_all(dir);
  }
  bool ok() const { return broker_server && discovery_server; }

  Tally tally;
  crv::bench::rpc::CountingBroker broker{tally};
  std::unique_ptr<DiscoveryStandIn> discovery;
  std::unique_ptr<rs::Server> broker_server, discovery_server;
  std::string dir, discovery_address;
};

void BM_RouterUplinks(benchmark::State& state) {
  constexpr int kGateways = 1000;
  StandIns peers;
  Tally& tally = peers.tally;
  if (!peers.ok()) {
    state.SkipWithError("stand-ins did not start");
    return;
  }
  {
    Gateways gws(peers.dir, peers.discovery_address);
    if (!gws.error.empty() || !gws.Open(kGateways)) {
      state.SkipWithError(gws.error.empty() ? "streams did not open" : gws.error.c_str());
      return;
    }
    const crv::api::router::UplinkMessage up = DataUplink();
    // The broker link opens its stream on the first uplink.
    for (int i = 0; i < 50 && tally.count() == 0; ++i) {
      (void)gws.uplinks[0].Send(up);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    long sent = 0;
    const long received_before = tally.count();
    std::size_t next = 0;
    for (auto _ : state) {
      tally.Expect(tally.count() + kRound);
      for (int i = 0; i < kRound; ++i) {
        (void)gws.uplinks[next].Send(up);
        next = (next + 1) % gws.uplinks.size();
      }
      sent += kRound;
      // Until all came or nothing more comes for 20 ms: the rest was dropped.
      for (long seen = -1; seen != tally.count();) {
        seen = tally.count();
        if (tally.WaitFor(std::chrono::milliseconds(20))) break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["dropped"] = static_cast<double>(sent - (tally.count() - received_before));
    state.SetItemsProcessed(state.iterations() * kRound);
    state.SetLabel("vs BM_CrvAssociate/1/real_time goal <= 2");
  }
}
BENCHMARK(BM_RouterUplinks)->UseRealTime();

double RSSBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

void BM_GatewayStreamsRSS(benchmark::State& state) {
  constexpr int kGateways = 5000;
  StandIns peers;
  Gateways gws(peers.dir, peers.discovery_address);
  if (!gws.error.empty()) {
    state.SkipWithError(gws.error.c_str());
    return;
  }
  double before = 0, after = 0;
  for (auto _ : state) {
    before = RSSBytes();
    if (!gws.Open(kGateways)) {
      state.SkipWithError("streams did not open");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last reads settle
    after = RSSBytes();
  }
  state.counters["kib_per_stream"] = (after - before) / (2.0 * kGateways) / 1024;
  state.SetLabel("goal kib_per_stream < 32");
}
BENCHMARK(BM_GatewayStreamsRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
