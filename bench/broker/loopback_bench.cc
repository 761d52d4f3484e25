// The broker end to end over loopback: one router's broker stream set sends three copies of each
// frame (three gateways, one payload, a valid MIC under the device's session key) to a real broker,
// which deduplicates them, matches the session, asks a network server and hands the message to one
// handler's stream set, where it is counted. All over TLS with the components' tokens; a real
// discovery server on CRV_REDIS_ADDRESS (bench/run starts one) lists the router and the handler,
// and a network-server stand-in on the generated service answers from a table of one ABP session
// per device, so every frame matches. The rates are raised and the window is short; logs at warn.
//
// An iteration sends 256 frames (768 copies) and waits until the 256 messages of the round before
// arrived: one round stays in flight, so that the window does not idle the streams, and an
// iteration's time is what 256 messages cost, as in one BM_CrvAssociate/1 iteration. A lost
// message, one delivered twice or a refused road ends the run with an error; a message that came
// without all its copies' gateways (a stall split them over two windows) is counted.

#include <benchmark/benchmark.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/claims/claims.h"
#include "api/broker/brokerclient/client.h"
#include "api/networkserver/networkserver.crv.grpc.h"
#include "common/redis.h"
#include "config/memory_reader.h"
#include "core/broker/broker.h"
#include "core/component/component.h"
#include "core/discovery/announcement/redis_store.h"
#include "core/discovery/discovery.h"
#include "grpc/rpcerror/rpcerror.h"
#include "grpc/server/lock_checks.h"
#include "log/adapter/adapter.h"
#include "log/handlers/cli/cli.h"
#include "log/logger.h"
#include "lorawan/phy_payload.h"
#include "rpc/uplink.h"
#include "utils/errors/errors.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace {

namespace bc = crv::api::broker::brokerclient;
namespace bk = crv::api::broker;
namespace codec = crv::lorawan;
namespace component = crv::core::component;
namespace lw = crv::api::protocol::lorawan;
namespace ns = crv::api::networkserver;
namespace rs = crv::rpc::server;
namespace sec = crv::utils::security;
using crv::bench::rpc::Tally;

constexpr int kCopies = 3;
constexpr int kRound = 256;  // frames, one per device, and so messages per iteration
// Rounds of frames signed before the run and used in turn. A frame comes again 31 rounds later,
// long after its key left the deduplicator (a window, and one more in which copies still count
// as duplicates): no stream carries 768 copies in the 1.3 ms that would take.
constexpr int kRounds = 32;
constexpr std::int64_t kWindowMs = 20;
constexpr char kApp[] = "app";
constexpr char kBroker[] = "broker-1";
constexpr auto kLost = std::chrono::seconds(10);  // no message for this long: it is lost

crv::log::InterfacePtr Logger() {
  // CRV_BENCH_LOG set: every entry to stderr, to see why a message was lost.
  const bool verbose = std::getenv("CRV_BENCH_LOG") != nullptr;
  static std::FILE* const null = std::fopen("/dev/null", "w");
  return crv::log::adapter::Wrap(std::make_shared<crv::log::Logger>(
      verbose ? crv::log::Level::kDebug : crv::log::Level::kWarn,
      std::make_shared<crv::log::handlers::cli::Handler>(verbose ? stderr : null, false)));
}

// A component's key folder: a key pair and a certificate for 127.0.0.1.
struct KeyDir {
  std::string path, cert, key;
  bool ok = false;

  explicit KeyDir(const char* name) {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX"));
    if (mkdtemp(t.data()) == nullptr) return;
    path = t;
    if (!sec::GenerateKeypair(path).ok() || !sec::GenerateCert(path, name, {"127.0.0.1"}).ok()) {
      return;
    }
    cert = sec::LoadCert(path).value_or("");
    key = sec::ReadFile(path + "/server.key").value_or("");
    ok = !cert.empty() && !key.empty();
  }
  ~KeyDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  KeyDir(const KeyDir&) = delete;
  KeyDir& operator=(const KeyDir&) = delete;
};

lw::Device Session(int i) {
  lw::Device d;
  d.AppID = kApp;
  d.DevID = "dev-" + std::to_string(i);
  d.AppEUI.bytes = {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0, 0, 1};
  d.DevEUI.bytes = {
      0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  d.DevAddr.emplace().bytes = {0x26, 0x01, static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)};
  auto& k = d.NwkSKey.emplace().bytes;
  for (std::size_t b = 0; b < k.size(); ++b) k[b] = static_cast<std::uint8_t>(i * 31 + b);
  return d;  // ABP, no counter seen yet
}

// The network server: each address's one session, and every uplink taken as it is.
class TableNetworkServer final : public ns::NetworkServerServer {
 public:
  explicit TableNetworkServer(const std::vector<lw::Device>& sessions) {
    for (const auto& d : sessions) table_[d.DevAddr->bytes].Results.push_back(d);
  }
  void GetDevices(rs::CallContext&, const ns::DevicesRequest& req,
                  rs::Responder<ns::DevicesResponse> r) override {
    auto it = table_.find(req.DevAddr.bytes);
    r.Finish(it == table_.end() ? ns::DevicesResponse{} : it->second);
  }
  void Uplink(rs::CallContext&, const bk::DeduplicatedUplinkMessage& req,
              rs::Responder<bk::DeduplicatedUplinkMessage> r) override {
    r.Finish(req);
  }
  void PrepareActivation(rs::CallContext&, const bk::DeduplicatedDeviceActivationRequest&,
                         rs::Responder<bk::DeduplicatedDeviceActivationRequest> r) override {
    r.Finish(crv::utils::errors::NewErrNotFound("no joins here"));
  }
  void Activate(rs::CallContext&, const crv::api::handler::DeviceActivationResponse&,
                rs::Responder<crv::api::handler::DeviceActivationResponse> r) override {
    r.Finish(crv::utils::errors::NewErrNotFound("no joins here"));
  }
  void Downlink(rs::CallContext&, const bk::DownlinkMessage&,
                rs::Responder<bk::DownlinkMessage> r) override {
    r.Finish(crv::utils::errors::NewErrNotFound("no downlinks here"));
  }

 private:
  std::map<std::array<std::uint8_t, 4>, ns::DevicesResponse> table_;
};

// The copies of a frame of session d at counter fcnt, as three gateways heard it.
std::vector<std::shared_ptr<const bk::UplinkMessage>> Copies(const lw::Device& d,
                                                             std::uint32_t fcnt) {
  codec::PHYPayload p;
  p.MHDR.MType = codec::MType::UnconfirmedDataUp;
  auto mac = std::make_unique<codec::MACPayload>();
  mac->FHDR.DevAddr = codec::DevAddr(d.DevAddr->bytes);
  mac->FHDR.FCnt = fcnt;
  mac->FPort = 1;
  mac->FRMPayload.emplace_back(std::make_unique<codec::DataPayload>(
      std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  p.MACPayload = std::move(mac);
  codec::AES128Key k;
  k.bytes = d.NwkSKey->bytes;
  if (!p.SetMIC(k).ok()) std::abort();
  std::vector<std::shared_ptr<const bk::UplinkMessage>> out;
  for (int g = 0; g < kCopies; ++g) {
    bk::UplinkMessage up = crv::bench::rpc::MakeUplink();  // a router's metadata
    up.Payload = *p.MarshalBinary();
    up.ProtocolMetadata.MutableLoRaWAN().FCnt = fcnt;
    up.GatewayMetadata.GatewayID = "eui-01020304050607" + std::to_string(10 + g);
    up.GatewayMetadata.SNR = static_cast<float>(g);
    out.push_back(std::make_shared<const bk::UplinkMessage>(std::move(up)));
  }
  return out;
}

// Counts what the handler's stream set receives: the messages, and those that came without all
// their copies' gateways or for another application.
class Counter : public std::enable_shared_from_this<Counter> {
 public:
  explicit Counter(std::shared_ptr<bc::MessageQueue<bk::DeduplicatedUplinkMessage>> q)
      : q_(std::move(q)) {}
  // Takes until the queue closes. A take that completes at once loops here instead of nesting.
  void Start() {
    for (;;) {
      auto state = std::make_shared<std::atomic<int>>(0);  // 1: the take returned, 2: it ran
      q_->Take([self = shared_from_this(),
                state](std::optional<std::shared_ptr<const bk::DeduplicatedUplinkMessage>> m) {
        if (!m) return;
        const bk::DeduplicatedUplinkMessage& msg = **m;
        if (msg.AppID != kApp || msg.GatewayMetadata.size() != kCopies)
          self->incomplete_.fetch_add(1);
        self->tally.One();
        if (state->exchange(2) == 1) self->Start();
      });
      if (state->exchange(1) != 2) return;
    }
  }
  long incomplete() const { return incomplete_.load(); }
  void ResetIncomplete() { incomplete_.store(0); }
  Tally tally;

 private:
  std::shared_ptr<bc::MessageQueue<bk::DeduplicatedUplinkMessage>> q_;
  std::atomic<long> incomplete_{0};
};

std::unique_ptr<rs::Server> Serve(const std::function<void(rs::ServerBuilder&)>& add,
                                  component::Component* c, const KeyDir* tls, std::string* target) {
  rs::ServerBuilder b;
  int port = 0;
  if (c != nullptr) {
    c->ServerOptions(b, "127.0.0.1:0", &port);
  } else {
    ::grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({tls->key, tls->cert});
    b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(o), &port);
    b.AddUnaryLink(crv::rpc::rpcerror::UnaryServerLink());
  }
  add(b);
  auto built = b.BuildAndStart();
  if (!built.ok()) return nullptr;
  if (c != nullptr) c->RegisterRPC(**built);
  *target = "127.0.0.1:" + std::to_string(port);
  return std::move(*built);
}

// Discovery, the network server, the broker, and the router's and handler's stream sets, on
// loopback.
class Loopback {
 public:
  Loopback() : log_(Logger()) {}
  ~Loopback() { Stop(); }

  // Empty when all started; else what did not.
  std::string Start(std::shared_ptr<crv::core::storage::redis::Client> redis) {
    for (const KeyDir* d : {&discovery_dir_, &ns_dir_, &broker_dir_, &router_dir_, &handler_dir_}) {
      if (!d->ok) return "no key folder";
    }
    master_pub_ = discovery_dir_.path + "/master.pub";
    if (!sec::WriteFileAtomic(master_pub_, sec::PublicPEM(master_).value_or(""), 0644).ok()) {
      return "no master key";
    }
    roots_ = discovery_dir_.cert + ns_dir_.cert + broker_dir_.cert;

    store_ = std::make_shared<crv::core::discovery::announcement::RedisAnnouncementStore>(
        redis, crv::bench::BenchPrefix() + ":discovery");
    discovery_c_ = New(Settings("discovery", discovery_dir_), "discovery", 4);
    discovery_ = std::make_unique<crv::core::discovery::Discovery>(store_);
    discovery_->WithMasterAuthServers({"master"});
    if (!discovery_c_ || !discovery_->Init(*discovery_c_).ok()) return "discovery did not start";
    discovery_server_ = Serve([&](rs::ServerBuilder& b) { discovery_->RegisterRPC(b); },
                              discovery_c_.get(), nullptr, &discovery_target_);
    if (!discovery_server_) return "discovery did not serve";

    // The peers, announced before the broker first lists them.
    router_c_ = New(Settings("r1", router_dir_), "router", 2);
    handler_c_ = New(Settings("h1", handler_dir_), "handler", 2);
    if (!router_c_ || !handler_c_) return "no router or handler component";
    if (!discovery_->Announce(router_c_->Identity()).ok() ||
        !discovery_->Announce(handler_c_->Identity()).ok() ||
        !discovery_
             ->AddMetadata("handler", "h1",
                           crv::api::discovery::Metadata{crv::api::discovery::Metadata_AppID{kApp}})
             .ok()) {
      return "no announcements: does redis-server answer at CRV_REDIS_ADDRESS?";
    }

    for (int i = 0; i < kRound; ++i) sessions_.push_back(Session(i));
    table_ = std::make_unique<TableNetworkServer>(sessions_);
    ns_server_ = Serve([&](rs::ServerBuilder& b) { ns::RegisterNetworkServerServer(b, *table_); },
                       nullptr, &ns_dir_, &ns_target_);
    if (!ns_server_) return "the network server did not serve";

    crv::config::MemoryReader bs = Settings(kBroker, broker_dir_);
    bs.Set("auth-token", Token(kBroker, "broker"));
    bs.Set(std::string(crv::core::broker::kDeduplicationDelayKey), kWindowMs);
    bs.Set(std::string(crv::core::broker::kNetworkServerAddressKey), ns_target_);
    bs.Set(std::string(crv::core::broker::kNetworkServerCertKey), ns_dir_.cert);
    // The network server's own key signs the broker's token to it, as it accepts no other.
    auto ns_key = sec::LoadKeypair(ns_dir_.path);
    if (!ns_key.ok()) return "no network server key";
    bs.Set(std::string(crv::core::broker::kNetworkServerTokenKey),
           sec::BuildJWT(kBroker, std::chrono::hours(1), *ns_key, std::chrono::system_clock::now())
               .value_or(""));
    broker_c_ = New(bs, "broker", 0);
    if (!broker_c_) return "no broker component";
    crv::core::broker::Options o;
    o.router_uplink_rate = 1'000'000'000;
    o.handler_downlink_rate = 1'000'000'000;
    // Two rounds in flight: the windows of a round end faster than one stream writes, so more
    // than one round of hand-overs may wait for the handler's stream at once.
    o.max_waiting_puts = 2 * kRound;
    broker_ = std::make_unique<crv::core::broker::Broker>(bs, o);
    if (crv::Status s = broker_->Init(*broker_c_); !s.ok()) {
      return "broker did not start: " + s.error().message();
    }
    broker_server_ = Serve(
        [&](rs::ServerBuilder& b) {
          (void)broker_->RegisterRPC(b);
          (void)broker_->RegisterManager(b);
        },
        broker_c_.get(), nullptr, &broker_target_);
    if (!broker_server_) return "broker did not serve";

    // Room for a whole round in every queue of the stream sets: a burst is never dropped here.
    auto client = [&](component::Component& c) -> std::unique_ptr<bc::Client> {
      bc::ClientConfig cfg = bc::DefaultClientConfig(c.Context());
      cfg.Logger = log_;
      cfg.BufferSize = 2 * kCopies * kRound;
      auto cl = std::make_unique<bc::Client>(cfg);
      auto conn = c.Pool().DialSecure(broker_target_);
      if (!conn.ok()) return nullptr;
      cl->AddServer(kBroker, *conn);
      return cl;
    };
    router_client_ = client(*router_c_);
    handler_client_ = client(*handler_c_);
    if (!router_client_ || !handler_client_) return "no connection to the broker";
    handler_ = handler_client_->NewHandlerStreams("h1", handler_c_->BuildJWT().value_or(""));
    router_ = router_client_->NewRouterStreams("r1", router_c_->BuildJWT().value_or(""));
    counter_ = std::make_shared<Counter>(handler_->Uplink());
    counter_->Start();

    for (int r = 0; r < kRounds; ++r) {
      auto& round = rounds_.emplace_back();
      for (const auto& d : sessions_) {
        for (auto& c : Copies(d, static_cast<std::uint32_t>(r + 1))) round.push_back(std::move(c));
      }
    }
    // Until the streams are up: a frame of its own each try, so that none is a duplicate.
    for (std::uint32_t f = 1000;; ++f) {
      counter_->tally.Expect(1);
      for (auto& c : Copies(sessions_[0], f)) router_->Uplink(c);
      if (counter_->tally.WaitFor(std::chrono::milliseconds(200))) break;
      if (f == 1050) return "no message came through";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // late tries settle
    return {};
  }

  // Sends the next round.
  void Send() {
    sent_ += kRound;
    for (const auto& c : rounds_[next_]) router_->Uplink(c);
    next_ = (next_ + 1) % rounds_.size();
  }
  // Until all but the last `behind` messages sent arrived; false when one is missing after
  // nothing more came for kLost.
  bool Delivered(long behind = 0) {
    counter_->tally.Expect(sent_ - behind);
    for (long seen = -1; seen != counter_->tally.count();) {
      seen = counter_->tally.count();
      if (counter_->tally.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kLost))) {
        return true;
      }
    }
    return false;
  }
  long delivered() const { return counter_->tally.count(); }
  long sent() const { return sent_; }
  long incomplete() const { return counter_->incomplete(); }
  crv::core::broker::Broker& broker() { return *broker_; }

  // From here on: a try of the start-up may have split its copies over two windows.
  void BeginCounting() {
    sent_ = counter_->tally.count();
    counter_->ResetIncomplete();
  }

  void Stop() {
    if (router_) router_->Close();
    if (handler_) handler_->Close();
    if (broker_server_) broker_server_->Shutdown(std::chrono::system_clock::now());
    if (broker_) broker_->Shutdown();
    if (broker_c_) broker_c_->Workers().Stop();
    router_.reset();
    handler_.reset();
    broker_.reset();
    broker_c_.reset();
    if (ns_server_) ns_server_->Shutdown(std::chrono::system_clock::now());
    if (discovery_server_) discovery_server_->Shutdown(std::chrono::system_clock::now());
    if (discovery_) discovery_->Shutdown();
    if (store_) {
      (void)store_->Delete("router", "r1");
      (void)store_->Delete("handler", "h1");
      (void)store_->Delete("broker", kBroker);
    }
    discovery_.reset();
    discovery_c_.reset();
    router_c_.reset();
    handler_c_.reset();
    ns_server_.reset();
    discovery_server_.reset();
    broker_server_.reset();
  }

 private:
  std::string Token(const std::string& id, const std::string& type) const {
    crv::account::claims::ComponentClaims claims;
    claims.Issuer = "master";
    claims.Subject = id;
    claims.Type = type;
    return crv::account::claims::Sign(sec::JWSAlgorithm::kES256,
                                      crv::account::claims::ToJSON(claims), master_)
        .value_or("");
  }
  // What every component shares: TLS, trust in the others' certificates and the master account
  // server, the discovery server.
  crv::config::MemoryReader Settings(const std::string& id, const KeyDir& dir) const {
    (void)sec::WriteFileAtomic(dir.path + "/ca.cert", roots_, 0644);
    return crv::config::MemoryReader{
        {"id", id},
        {"key-dir", dir.path},
        {"tls", true},
        {"auth-servers", crv::config::StringMap{{"master", "file://" + master_pub_}}},
        {"discovery-address", discovery_target_},
        {"auth-token", Token(id, "")}};
  }
  std::unique_ptr<component::Component> New(const crv::config::Reader& settings,
                                            const std::string& service, std::size_t workers) {
    component::Options o;
    o.worker_threads = workers;
    auto c = component::Component::New(settings, log_, service, "127.0.0.1:1", o);
    return c.ok() ? std::move(*c) : nullptr;
  }

  crv::log::InterfacePtr log_;
  KeyDir discovery_dir_{"crv-loop-discovery"}, ns_dir_{"crv-loop-ns"},
      broker_dir_{"crv-loop-broker"}, router_dir_{"crv-loop-router"},
      handler_dir_{"crv-loop-handler"};
  sec::PrivateKey master_{EVP_EC_gen("P-256")};
  std::string master_pub_, roots_;

  std::shared_ptr<crv::core::discovery::announcement::RedisAnnouncementStore> store_;
  std::unique_ptr<component::Component> discovery_c_;
  std::unique_ptr<crv::core::discovery::Discovery> discovery_;
  std::unique_ptr<rs::Server> discovery_server_;
  std::string discovery_target_;

  std::vector<lw::Device> sessions_;
  std::unique_ptr<TableNetworkServer> table_;
  std::unique_ptr<rs::Server> ns_server_;
  std::string ns_target_;

  std::unique_ptr<component::Component> broker_c_;
  std::unique_ptr<crv::core::broker::Broker> broker_;
  std::unique_ptr<rs::Server> broker_server_;
  std::string broker_target_;

  std::unique_ptr<component::Component> router_c_, handler_c_;
  std::unique_ptr<bc::Client> router_client_, handler_client_;
  std::unique_ptr<bc::RouterStream> router_;
  std::unique_ptr<bc::HandlerStream> handler_;
  std::shared_ptr<Counter> counter_;

  std::vector<std::vector<std::shared_ptr<const bk::UplinkMessage>>> rounds_;
  std::size_t next_ = 0;
  long sent_ = 0;
};

void BM_BrokerLoopback(benchmark::State& state) {
  // As the crv command runs.
  crv::rpc::server::TurnOffLockOrderChecks();
  auto redis = crv::bench::RedisClient(&state);
  if (!redis) return;
  Loopback net;
  if (std::string err = net.Start(redis); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  net.BeginCounting();
  const long first = net.sent();
  const std::uint64_t refused = net.broker().refused();
  auto lost = [&] {
    const std::string why = "lost: " + std::to_string(net.sent() - net.delivered()) + " of " +
                            std::to_string(net.sent() - first) + " messages";
    state.SkipWithError(why.c_str());
  };
  // One round always in flight behind the one sent: the window and the last answers of a round
  // overlap the next round's copies, so an iteration takes what one round of copies costs.
  net.Send();
  for (auto _ : state) {
    net.Send();
    if (!net.Delivered(kRound)) return lost();
  }
  if (!net.Delivered()) return lost();
  // A copy let through as a second message would come within a window or two.
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kWindowMs));
  if (net.delivered() != net.sent() || net.broker().refused() != refused) {
    const std::string why = "delivered " + std::to_string(net.delivered() - first) + " of " +
                            std::to_string(net.sent() - first) + ", refused " +
                            std::to_string(net.broker().refused() - refused);
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations() * kRound * kCopies);
  // Messages whose copies a stall split over two windows: delivered, with fewer gateways.
  state.counters["incomplete"] = static_cast<double>(net.incomplete());
  state.SetLabel("vs BM_CrvAssociate/1/real_time goal <= 3");
}
BENCHMARK(BM_BrokerLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
