// The router's gateway streams, with the router, the gateways and the broker in processes of
// their own: this binary runs the broker and discovery stand-ins and starts itself twice more, once
// as the router (limits raised, logs at warn) and once as the gateways, which open 100 loopback
// connections to it, each gateway with an Uplink stream and a Subscribe stream.
//  - uplinks per second from 1,000 gateways to a broker stand-in that counts what its Associate
//    stream reads, found through the discovery stand-in for the uplinks' address, 256 uplinks per
//    iteration on as many streams, sent from several threads as independent gateways would;
//    uplinks the road dropped, the size of what reached the broker and the ratio to the
//    yardstick's work done between the rounds are printed;
//  - the growth of the router process's resident memory per open stream, with 10,000 streams
//    (5,000 gateways), in a router process of its own for each repetition.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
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

extern char** environ;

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

// This binary again, as a process of its own, spoken to one line at a time over its standard
// input and output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) std::fclose(to_);  // its input ends: it closes down
    if (from_) std::fclose(from_);
    if (pid_ <= 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The child's next line that starts with one of the words; empty when it ended first.
  std::string Hear(std::initializer_list<std::string_view> words = {"ok", "fail"}) {
    char line[512];
    while (from_ && std::fgets(line, sizeof line, from_)) {
      std::string_view l(line);
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      for (std::string_view w : words) {
        if (l.substr(0, w.size()) == w) return std::string(l);
      }
    }
    return {};
  }
  // Says the command and waits for the answer.
  std::string Ask(const std::string& command) {
    if (!to_ || std::fprintf(to_, "%s\n", command.c_str()) < 0 || std::fflush(to_) != 0) return {};
    return Hear();
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

// Commands of a child's standard input, one a line, until it ends.
template <class Fn>
void Serve(Fn answer) {
  for (std::string line; std::getline(std::cin, line);) {
    std::printf("%s\n", answer(line) ? "ok" : "fail");
    std::fflush(stdout);
  }
}

int Number(const std::string& command) { return std::atoi(command.c_str() + command.find(' ')); }

// Counts what its Associate streams read, and keeps the size of the last.
class SizingBroker final : public crv::bench::rpc::AssociateOnly {
 public:
  explicit SizingBroker(Tally& t) : tally_(t) {}
  void Associate(crv::api::broker::Broker_AssociateServer s) override {
    s.SendHeader();
    auto next =
        std::make_shared<std::function<void(crv::Result<crv::api::broker::UplinkMessage>)>>();
    *next = [s, next, this](crv::Result<crv::api::broker::UplinkMessage> up) {
      if (!up.ok()) {
        s.Finish();
        *next = nullptr;
        return;
      }
      bytes.store(up->Size(), std::memory_order_relaxed);
      tally_.One();
      s.Recv(*next);
    };
    s.Recv(*next);
  }
  std::atomic<std::size_t> bytes{0};

 private:
  Tally& tally_;
};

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
  SizingBroker broker{tally};
  std::unique_ptr<DiscoveryStandIn> discovery;
  std::unique_ptr<rs::Server> broker_server, discovery_server;
  std::string dir, discovery_address;
};


// The router process: a router on loopback with its component. Prints "port N", then answers
// "wait N": whether gateways gw-0 ... gw-(N-1) are known and subscribed.
int RouterProcess(const std::string& key_dir, const std::string& discovery_address) {
  // CRV_BENCH_LOG set: every entry to stderr, to see why uplinks were dropped.
  std::FILE* null = std::getenv("CRV_BENCH_LOG") ? stderr : std::fopen("/dev/null", "w");
  auto log = crv::log::adapter::Wrap(std::make_shared<crv::log::Logger>(
      std::getenv("CRV_BENCH_LOG") ? crv::log::Level::kDebug : crv::log::Level::kWarn,
      std::make_shared<crv::log::handlers::cli::Handler>(null, false)));
  crv::config::MemoryReader settings{
      {"id", "r1"}, {"key-dir", key_dir}, {"discovery-address", discovery_address}};
  auto c = crv::core::component::Component::New(settings, log, "router", "127.0.0.1:1901");
  if (!c.ok()) {
    std::printf("fail %s\n", c.error().message().c_str());
    return 1;
  }
  std::unique_ptr<crv::core::component::Component> component = std::move(*c);
  router::Options o;
  o.log = log;
  o.uplink_rate = 1'000'000'000;
  o.status_rate = 1'000'000'000;
  // Callers without tokens are served as untrusted: no key checks to set up here.
  crv::config::MemoryReader rs_settings;
  rs_settings.Set(router::kSkipVerifyKey, true);
  auto r = std::make_unique<router::Router>(rs_settings, o);
  if (crv::Status s = r->Init(*component); !s.ok()) {
    std::printf("fail %s\n", s.error().message().c_str());
    return 1;
  }
  auto rpc = std::make_unique<router::RouterRPC>(*r, *component, o);
  int port = 0;
  auto server = Serve([&](rs::ServerBuilder& b) { rpc->RegisterRPC(b); }, &port);
  if (!server) {
    std::printf("fail router did not start\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  Serve([&](const std::string& command) {
    if (command.rfind("wait ", 0) != 0) return false;
    const int n = Number(command);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; i < n;) {
      auto gw = r->FindGateway("gw-" + std::to_string(i));
      if (gw && gw->schedule().IsActive()) {
        ++i;
        continue;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  });
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  r->Shutdown();
  component->Workers().Stop();
  return 0;
}

// An unconfirmed data uplink from 26000001 at 868.1 MHz, SF7, of 37 bytes as the broker
// benchmarks' uplink.
crv::api::router::UplinkMessage DataUplink() {
  crv::api::router::UplinkMessage up;
  std::vector<std::uint8_t> p{0x40, 0x01, 0x00, 0x00, 0x26, 0x00, 0x01, 0x00, 0x01};
  p.resize(p.size() + 24, 0xaa);
  p.resize(p.size() + 4, 0);  // MIC
  up.Payload = std::move(p);
  auto& md = up.ProtocolMetadata.MutableLoRaWAN();
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  up.GatewayMetadata.Frequency = 868'100'000;
  up.GatewayMetadata.Timestamp = 1'000'000'000;
  up.GatewayMetadata.RSSI = -100;
  up.GatewayMetadata.SNR = 7;
  return up;
}

// Gateways send on their own: a round's uplinks go out from several threads, each for the
// streams of its own connections, not one after another from one thread. Made once the streams
// are open.
class Senders {
 public:
  static constexpr int kThreads = 10;

  Senders(std::vector<crv::api::router::Router_UplinkClient>& uplinks,
          const crv::api::router::UplinkMessage& up)
      : uplinks_(uplinks), up_(up) {
    for (int t = 0; t < kThreads; ++t) threads_.emplace_back([this, t] { Run(t); });
  }
  ~Senders() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // n uplinks, each on the next stream from first on; returns when all are queued.
  void Round(std::size_t first, int n) {
    std::unique_lock l(mu_);
    first_ = first;
    n_ = n;
    left_ = kThreads;
    ++round_;
    cv_.notify_all();
    cv_.wait(l, [this] { return left_ == 0; });
  }

 private:
  void Run(int t) {
    std::uint64_t seen = 0;
    for (;;) {
      std::size_t first;
      int n;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        first = first_;
        n = n_;
      }
      for (int i = 0; i < n; ++i) {
        const std::size_t s = (first + static_cast<std::size_t>(i)) % uplinks_.size();
        if (static_cast<int>(s % kConnections) % kThreads == t) (void)uplinks_[s].Send(up_);
      }
      std::lock_guard l(mu_);
      if (--left_ == 0) cv_.notify_all();
    }
  }

  std::vector<crv::api::router::Router_UplinkClient>& uplinks_;
  const crv::api::router::UplinkMessage& up_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t round_ = 0;
  std::size_t first_ = 0;
  int n_ = 0;
  int left_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The gateways' process: 100 connections to the router at the port, then "ready". Answers
// "open N": gateways up to gw-(N-1) have both streams, each Uplink stream having carried one
// message; "send N": N data uplinks are queued, each on the next gateway's stream.
int GatewayProcess(const std::string& port) {
  std::vector<std::unique_ptr<crv::api::router::RouterClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    ::grpc::ChannelArguments args;
    args.SetInt("crv-connection", i);  // a connection of its own
    auto ch = ::grpc::CreateCustomChannel("127.0.0.1:" + port,
                                          ::grpc::InsecureChannelCredentials(), args);
    ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    clients.push_back(std::make_unique<crv::api::router::RouterClient>(rs::Connection(ch)));
  }
  std::vector<crv::api::router::Router_UplinkClient> uplinks;
  std::vector<crv::api::router::Router_SubscribeClient> subscriptions;
  const crv::api::router::UplinkMessage up = DataUplink();
  crv::api::router::UplinkMessage invalid;
  invalid.Message.emplace();  // handled and refused: the stream reads on
  std::size_t next = 0;
  std::unique_ptr<Senders> senders;  // once the streams are open
  std::printf("ready\n");
  std::fflush(stdout);
  Serve([&](const std::string& command) {
    const int n = Number(command);
    if (command.rfind("open ", 0) == 0) {
      for (int i = static_cast<int>(uplinks.size()); i < n; ++i) {
        const std::string id = "gw-" + std::to_string(i);
        const std::vector<std::pair<std::string_view, std::string_view>> md{{"id", id}};
        const auto ctx =
            crv::rpc::crvctx::OutgoingContextWithMergedMetadata(crv::rpc::crvctx::Context(), md);
        auto& client = *clients[static_cast<std::size_t>(i % kConnections)];
        auto u = client.Uplink(ctx);
        auto sub = client.Subscribe(ctx, crv::api::router::SubscribeRequest{});
        if (!u.ok() || !sub.ok() || !u->Send(invalid).ok()) return false;
        uplinks.push_back(std::move(*u));
        subscriptions.push_back(std::move(*sub));
      }
      return true;
    }
    if (command.rfind("send ", 0) == 0 && !uplinks.empty()) {
      if (!senders) senders = std::make_unique<Senders>(uplinks, up);
      senders->Round(next, n);
      next = (next + static_cast<std::size_t>(n)) % uplinks.size();
      return true;
    }
    return false;
  });
  for (auto& s : uplinks) s.Cancel();
  for (auto& s : subscriptions) s.Cancel();
  return 0;
}

// A router process and a gateways' process connected to it.
struct Processes {
  explicit Processes(const StandIns& peers)
      : router({"--router-process", peers.dir, peers.discovery_address}) {
    const std::string port = router.Hear({"port", "fail"});
    if (port.rfind("port ", 0) != 0) {
      error = port.empty() ? "router process ended" : port;
      return;
    }
    gateways = std::make_unique<Child>(std::vector<std::string>{"--gateway-process", port.substr(5)});
    if (gateways->Hear({"ready"}).empty()) error = "gateways' process ended";
  }
  // n gateways with both streams, known to the router.
  bool Open(int n) {
    const std::string count = std::to_string(n);
    return gateways->Ask("open " + count) == "ok" && router.Ask("wait " + count) == "ok";
  }

  Child router;
  std::unique_ptr<Child> gateways;
  std::string error;
};

// The yardstick's own work, at the same moments: 256 uplinks written straight onto one Associate
// stream of a counting broker over an insecure loopback connection, each write started when the
// last completed, as BM_CrvAssociate/1. Its time swings with how busy the machine is (a
// message's hand-over wakes a sleeping thread), so a ratio to it measured minutes apart does too.
class BareAssociate {
 public:
  BareAssociate() {
    int port = 0;
    server_ = Serve([this](rs::ServerBuilder& b) { crv::api::broker::RegisterBrokerServer(b, broker_); },
                    &port);
    if (!server_) return;
    auto ch = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                    ::grpc::InsecureChannelCredentials());
    ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    client_ = std::make_unique<crv::api::broker::BrokerClient>(rs::Connection(ch));
    auto st = client_->Associate(rs::Context());
    if (st.ok()) sender_ = std::make_unique<crv::bench::rpc::RoundSender>(std::move(*st), up_, finished_);
  }
  ~BareAssociate() {
    if (sender_) sender_->stream().CloseSend();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  bool ok() const { return sender_ != nullptr; }
  // One round, in nanoseconds.
  double Round() {
    const auto start = std::chrono::steady_clock::now();
    expected_ += kRound;
    tally_.Expect(expected_);
    finished_.Expect(++rounds_);
    sender_->Round(kRound);
    tally_.Wait();
    finished_.Wait();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  Tally tally_, finished_;
  crv::bench::rpc::CountingBroker broker_{tally_};
  std::unique_ptr<rs::Server> server_;
  std::unique_ptr<crv::api::broker::BrokerClient> client_;
  const crv::api::broker::UplinkMessage up_ = crv::bench::rpc::MakeUplink();
  std::unique_ptr<crv::bench::rpc::RoundSender> sender_;
  long expected_ = 0, rounds_ = 0;
};

// Beside the label's yardstick from its own run, "vs_bare" is the ratio to the yardstick's work
// done between this benchmark's rounds, under the same load.
void BM_RouterUplinks(benchmark::State& state) {
  constexpr int kGateways = 1000;
  StandIns peers;
  Tally& tally = peers.tally;
  BareAssociate bare;
  if (!peers.ok() || !bare.ok()) {
    state.SkipWithError("stand-ins did not start");
    return;
  }
  Processes p(peers);
  if (!p.error.empty() || !p.Open(kGateways)) {
    state.SkipWithError(p.error.empty() ? "streams did not open" : p.error.c_str());
    return;
  }
  // The broker link opens its stream on the first uplink.
  for (int i = 0; i < 50 && tally.count() == 0; ++i) {
    (void)p.gateways->Ask("send 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)bare.Round();  // its stream's first round opens it
  long sent = 0;
  double routed_ns = 0, bare_ns = 0;
  const long received_before = tally.count();
  const std::string round = "send " + std::to_string(kRound);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tally.Expect(tally.count() + kRound);
    (void)p.gateways->Ask(round);
    sent += kRound;
    // Until all came or nothing more comes for 20 ms: the rest was dropped.
    for (long seen = -1; seen != tally.count();) {
      seen = tally.count();
      if (tally.WaitFor(std::chrono::milliseconds(20))) break;
    }
    routed_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    bare_ns += bare.Round();
    state.ResumeTiming();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["dropped"] = static_cast<double>(sent - (tally.count() - received_before));
  state.counters["bytes"] = static_cast<double>(peers.broker.bytes.load());
  if (bare_ns > 0) state.counters["vs_bare"] = routed_ns / bare_ns;
  state.SetItemsProcessed(state.iterations() * kRound);
  state.SetLabel("vs BM_CrvAssociate/1/real_time goal <= 2");
}
BENCHMARK(BM_RouterUplinks)->UseRealTime();

double RSSBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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

// Each repetition in a new router process: memory a previous one freed would hide growth.
void BM_GatewayStreamsRSS(benchmark::State& state) {
  constexpr int kGateways = 5000;
  StandIns peers;
  if (!peers.ok()) {
    state.SkipWithError("stand-ins did not start");
    return;
  }
  Processes p(peers);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  double before = 0, after = 0;
  for (auto _ : state) {
    before = RSSBytes(p.router.pid());
    if (!p.Open(kGateways)) {
      state.SkipWithError("streams did not open");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last reads settle
    after = RSSBytes(p.router.pid());
  }
  state.counters["kib_per_stream"] = (after - before) / (2.0 * kGateways) / 1024;
  state.SetLabel("goal kib_per_stream < 32");
}
BENCHMARK(BM_GatewayStreamsRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a child that ended reads as an empty answer
  if (argc == 4 && std::strcmp(argv[1], "--router-process") == 0) {
    return RouterProcess(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--gateway-process") == 0) return GatewayProcess(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
