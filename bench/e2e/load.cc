// The network's headline figure: deduplicated uplinks per second from simulated gateways to the
// application's MQTT topic, on a network scripts/devnet.sh started (bench/e2e/run.sh does that).
//
//   e2e_load --devnet DIR [--rates 5000,20000] [--duration 120] [--devices 5000] [--apps 2]
//            [--seeded 1 --fcnt-base N] [--clusters N] [--channels 16] [--senders 4]
//            [--floor 3] [--floor-only 1] [--drain 15] [--out FILE.json]
//
// It makes the application and its ABP devices through the handler's ApplicationManager (more
// applications with --apps: the manager takes 5 calls per second and application, and 10 per
// caller, so the default of two seeds at the fastest pace), opens the
// Uplink streams of clusters of three gateways, spread over the network's routers (tokens signed
// as its account server would), and sends each frame, open loop at the step's rate, from its
// cluster's three gateways at once. A subscriber on the uplink topic matches every message by
// (device, counter): latency from the first copy sent to its arrival, what never came (lost),
// what came twice. After the steps the path's floor (floor.h) is measured on the same machine,
// and the result is written as Google Benchmark JSON, which bench/ratios.py prints.
//
// --seeded 1 reuses the devices of an earlier run on the same network; their frame counters
// must then start beyond that run's (--fcnt-base).

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/claims/claims.h"
#include "api/handler/handler.crv.grpc.h"
#include "api/router/router.crv.grpc.h"
#include "core/types/app_messages.h"
#include "e2e/floor.h"
#include "e2e/mqtt_reader.h"
#include "grpc/server/lock_checks.h"
#include "lorawan/phy_payload.h"
#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace {

namespace e2e = crv::bench::e2e;
namespace rs = crv::rpc::server;
namespace router = crv::api::router;
namespace handler = crv::api::handler;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How many frames of one device may be on their way at once before a slot is reused.
constexpr std::size_t kSlots = 64;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
// Redis counts a read of a client's socket per request it gets, a pipeline or a transaction
// sent at once being one: the round trips.
constexpr char kReads[] = " reads";

struct Args {
  std::string devnet;
  std::vector<int> rates{5000};
  int duration = 120;  // seconds per step
  int devices = 5000;
  int apps = 2;
  bool seeded = false;        // the devices are there from an earlier run on the network
  std::uint32_t fcnt_base = 0;  // beyond the counters of that run
  int clusters = 0;  // 0: enough that each cluster stays at 16 frames/s at the highest rate
  int channels = 16;
  int senders = 4;
  int floor = 3;  // seconds per hop; 0 leaves the floor out
  bool floor_only = false;
  int drain = 15;  // seconds to wait for the last messages of a step
  std::uint32_t dev_addr_base = 0x26010000;
  std::string out;
};

// A file's text without its last line break; empty when it cannot be read.
std::string Slurp(const std::string& path) {
  crv::Result<std::string> text = crv::utils::security::ReadFile(path);
  if (!text.ok()) return "";
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return std::move(*text);
}

// Items of a comma-separated list (or of lines, with sep '\n'), empty ones left out.
std::vector<std::string> List(const std::string& text, char sep = ',') {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find(sep, at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// DIR/env of scripts/devnet.sh: KEY=VALUE lines.
std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  for (const std::string& line : List(Slurp(path), '\n')) {
    if (const auto eq = line.find('='); eq != std::string::npos) {
      env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return env;
}

std::shared_ptr<::grpc::Channel> Dial(const std::string& address, const std::string& ca,
                                      int index) {
  ::grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca;
  ::grpc::ChannelArguments args;
  // A connection of its own per channel, as gateways behind different hosts have.
  args.SetInt("crv.bench.channel", index);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::grpc::CreateCustomChannel(address, ::grpc::SslCredentials(tls), args);
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Device {
  std::string id;
  crv::lorawan::DevAddr addr;
  crv::lorawan::AES128Key nwk, app;
  std::uint32_t fcnt = 0;  // the last sent; only its sender thread writes it
  // Per slot (fcnt % kSlots): the frame counter on its way, and when its first copy went.
  std::array<std::atomic<std::uint32_t>, kSlots> pending;
  std::array<std::atomic<std::int64_t>, kSlots> sent_at;
};

// Keys that differ per device, made from its index.
void FillKey(std::array<std::uint8_t, 16>& k, std::uint32_t i, std::uint8_t salt) {
  for (std::size_t b = 0; b < k.size(); ++b) {
    k[b] = static_cast<std::uint8_t>((i >> (8 * (b % 4))) ^ (salt + 37 * b));
  }
}

std::string App(const Args& a, std::size_t device) {
  return a.apps <= 1 ? std::string("bench-app")
                     : "bench-app-" + std::to_string(device % static_cast<std::size_t>(a.apps));
}

// A user token with the rights on one application the manager and discovery ask for, signed as the
// network's account server would.
crv::Result<std::string> UserToken(const crv::utils::security::PrivateKey& key,
                                   const std::string& app) {
  namespace claims = crv::account::claims;
  claims::Claims c;
  c.Issuer = "local";
  c.Subject = c.Username = "bench-" + app;
  c.Type = "user";
  c.Scope = {"apps:" + app};
  c.Apps[app] = {{std::string(crv::core::types::kAppSettingsRight)},
                 {std::string(crv::core::types::kAppDevicesRight)},
                 {std::string(crv::core::types::kAppDeleteRight)}};
  const auto now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  c.IssuedAt = c.NotBefore = now;
  c.ExpiresAt = now + 24 * 3600;
  return claims::Sign(crv::utils::security::JWSAlgorithm::kES256, claims::ToJSON(c), key);
}

// The applications and their devices through the handler's manager. It serves 5 calls per
// second and application or user, and 10 per second and caller address: the calls go at
// that pace, and one refused for the rate goes again.
bool Seed(const Args& a, const std::map<std::string, std::string>& env,
          const crv::utils::security::PrivateKey& key,
          std::vector<std::unique_ptr<Device>>& devs) {
  rs::Connection conn(Dial(env.at("CRV_DEVNET_HANDLER_ADDRESS"),
                           Slurp(env.at("CRV_DEVNET_HANDLER_CERT")), 0));
  handler::ApplicationManagerClient client(conn);
  auto within = [] {
    rs::CallOptions o;
    o.deadline = std::chrono::system_clock::now() + seconds(60);
    return o;
  };
  const int apps = std::max(1, a.apps);
  std::map<std::string, rs::Context> ctx;
  for (int k = 0; k < apps; ++k) {
    const std::string app = App(a, static_cast<std::size_t>(k));
    auto token = UserToken(key, app);
    if (!token.ok()) {
      std::cerr << "e2e: could not sign a user token: " << token.error().message() << "\n";
      return false;
    }
    ctx[app] = rs::Context().WithOutgoingMetadata({{"token", *token}});
    handler::ApplicationIdentifier aid;
    aid.AppID = app;
    for (int attempt = 0;; ++attempt) {
      auto r = client.RegisterApplication(ctx[app], aid, within());
      if (r.ok() || r.error().message().find("already") != std::string::npos) break;
      if (r.error().status_code() != crv::utils::errors::Code::kResourceExhausted ||
          attempt == 20) {
        std::cerr << "e2e: could not register application " << app << ": "
                  << r.error().message() << "\n";
        return false;
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
  }
  const double pace = std::min(9.5, 4.75 * apps);  // calls per second
  std::mutex mu;
  std::deque<std::size_t> todo;
  for (std::size_t i = 0; i < devs.size(); ++i) todo.push_back(i);
  std::atomic<int> failed{0}, in_flight{0};
  std::atomic<std::size_t> done{0};
  std::string first_error;
  const auto start = Clock::now();
  auto report = start + seconds(30);
  for (std::uint64_t n = 0; done.load() + static_cast<std::size_t>(failed.load()) < devs.size();) {
    std::size_t i;
    {
      std::lock_guard l(mu);
      if (todo.empty() || in_flight.load() >= 16) {
        i = devs.size();
      } else {
        i = todo.front();
        todo.pop_front();
      }
    }
    if (i == devs.size()) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(n++ / pace)));
    const Device& d = *devs[i];
    const std::string app = App(a, i);
    handler::Device dev;
    dev.AppID = app;
    dev.DevID = d.id;
    auto& lw = dev.MutableLoRaWANDevice();
    lw.AppID = app;
    lw.DevID = d.id;
    lw.AppEUI.bytes = {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x00, 0x01};
    lw.DevEUI.bytes = {0x00, 0xBE, 0x0C, 0x00, 0x00, 0x00,
                                 static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    lw.DevAddr.emplace().bytes = d.addr.bytes;
    lw.NwkSKey.emplace().bytes = d.nwk.bytes;
    lw.AppSKey.emplace().bytes = d.app.bytes;
    ++in_flight;
    client.SetDevice(ctx[app], dev,
                     [&, i](crv::Result<crv::api::runtime::Empty> r) {
                       std::lock_guard l(mu);
                       --in_flight;
                       if (r.ok()) {
                         ++done;
                       } else if (r.error().status_code() ==
                                  crv::utils::errors::Code::kResourceExhausted) {
                         todo.push_back(i);
                       } else if (failed++ == 0) {
                         first_error = r.error().message();
                       }
                     },
                     within());
    if (Clock::now() > report) {
      report += seconds(30);
      std::cout << "seeding: " << done.load() << " of " << devs.size() << " devices\n"
                << std::flush;
    }
  }
  while (in_flight.load() > 0) std::this_thread::sleep_for(milliseconds(10));
  if (failed > 0) {
    std::cerr << "e2e: " << failed << " devices could not be set: " << first_error << "\n";
    return false;
  }
  return true;
}

struct Gateway {
  std::string id;
  std::optional<router::Router_UplinkClient> stream;
};

struct Totals {
  std::atomic<long> frames{0};         // frames sent (at least one copy accepted)
  std::atomic<long> copies_refused{0};  // a copy the stream did not take (queue full, ended)
  std::atomic<long> copies_failed{0};   // a copy whose write failed
  std::atomic<long> received{0}, duplicates{0}, unknown{0};
};

class Load {
 public:
  Load(const Args& a, std::map<std::string, std::string> env) : args_(a), env_(std::move(env)) {}
  ~Load() {
    Unsubscribe();
    for (Gateway& gw : gateways_) {
      if (gw.stream) gw.stream->Cancel();
    }
  }

  bool Setup();
  void Step(int rate, int seconds, bool measured);
  bool Probe();
  bool Subscribe();
  void Unsubscribe();

  struct StepResult {
    int rate = 0;
    double offered = 0, delivered = 0;
    long sent = 0, received = 0, lost = 0, duplicates = 0, refused = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    double redis_per_uplink = 0;
    int redis_clients = 0;
  };
  std::vector<StepResult> results;
  std::size_t mqtt_bytes() const { return mqtt_count_ ? mqtt_bytes_ / mqtt_count_ : 0; }
  std::size_t gateway_streams() const { return gateways_.size(); }
  std::size_t uplink_bytes() const { return uplink_bytes_; }
  // Of the steps that lost nothing, the fewest; 0 when every step lost some.
  double redis_per_uplink() const { return redis_per_uplink_; }
  int redis_clients() const { return redis_clients_; }
  std::size_t channels() const { return conns_.size(); }

 private:
  void SendFrame(Device& d, std::size_t cluster, std::int64_t t0);
  void OnMessage(std::string_view topic, std::string_view payload);
  std::map<std::string, long> RedisStats(int* clients);

  const Args& args_;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<rs::Connection>> conns_;
  std::vector<std::unique_ptr<router::RouterClient>> clients_;
  std::vector<Gateway> gateways_;  // cluster c: 3c, 3c+1, 3c+2
  std::size_t clusters_ = 0;
  std::size_t routers_ = 1, per_router_ = 1;
  std::size_t uplink_bytes_ = 0;
  double redis_per_uplink_ = 0;
  int redis_clients_ = 0;
  Totals totals_;
  std::unique_ptr<e2e::MqttReader> sub_;
  std::mutex lat_mu_;
  std::vector<std::int64_t> latencies_;
  std::int64_t last_arrival_ = 0;
  std::size_t mqtt_bytes_ = 0, mqtt_count_ = 0;
};

bool Load::Setup() {
  // Devices
  for (int i = 0; i < args_.devices; ++i) {
    auto d = std::make_unique<Device>();
    const std::uint32_t a = args_.dev_addr_base + static_cast<std::uint32_t>(i);
    d->addr.bytes = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                     static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
    d->id = "bench-" + std::to_string(i);
    FillKey(d->nwk.bytes, static_cast<std::uint32_t>(i), 0x11);
    FillKey(d->app.bytes, static_cast<std::uint32_t>(i), 0x5A);
    d->fcnt = args_.fcnt_base;
    for (auto& p : d->pending) p = kFree;
    devices_.push_back(std::move(d));
  }
  auto key = crv::utils::security::LoadKeypair(
      env_["CRV_DEVNET_ACCOUNT_KEY"].substr(0, env_["CRV_DEVNET_ACCOUNT_KEY"].rfind('/')));
  if (!key.ok()) {
    std::cerr << "e2e: the account key: " << key.error().message() << "\n";
    return false;
  }
  const auto t0 = Clock::now();
  if (!args_.seeded && !Seed(args_, env_, *key, devices_)) return false;
  std::cout << "seeded " << devices_.size() << " ABP devices in " << std::max(1, args_.apps)
            << " application(s) in " << std::chrono::duration<double>(Clock::now() - t0).count()
            << " s\n";

  // Gateways: tokens signed by the account server's stand-in key, one per gateway ID.
  const int top = *std::max_element(args_.rates.begin(), args_.rates.end());
  clusters_ = args_.clusters > 0 ? static_cast<std::size_t>(args_.clusters)
                                 : static_cast<std::size_t>(std::ceil(top / 16.0));
  // The routers, each with channels of its own; a cluster's gateways all talk to one router.
  std::vector<std::string> addresses = List(env_["CRV_DEVNET_ROUTER_ADDRESSES"]),
                           certs = List(env_["CRV_DEVNET_ROUTER_CERTS"]);
  if (addresses.empty() || addresses.size() != certs.size()) {
    addresses = {env_["CRV_DEVNET_ROUTER_ADDRESS"]};
    certs = {env_["CRV_DEVNET_ROUTER_CERT"]};
  }
  routers_ = addresses.size();
  per_router_ = std::max<std::size_t>(1, static_cast<std::size_t>(args_.channels) / routers_);
  for (std::size_t r = 0; r < routers_; ++r) {
    const std::string ca = Slurp(certs[r]);
    for (std::size_t k = 0; k < per_router_; ++k) {
      conns_.push_back(std::make_unique<rs::Connection>(
          Dial(addresses[r], ca, static_cast<int>(r * per_router_ + k))));
      clients_.push_back(std::make_unique<router::RouterClient>(*conns_.back()));
    }
  }
  const std::int64_t now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  gateways_.resize(clusters_ * 3);
  for (std::size_t g = 0; g < gateways_.size(); ++g) {
    Gateway& gw = gateways_[g];
    gw.id = "bench-gw-" + std::to_string(g / 3) + "-" + std::to_string(g % 3);
    crv::account::claims::GatewayClaims c;
    c.Issuer = "local";
    c.Subject = gw.id;
    c.Type = "gateway";
    c.IssuedAt = now;
    c.NotBefore = now;
    auto token = crv::account::claims::Sign(crv::utils::security::JWSAlgorithm::kES256,
                                            crv::account::claims::ToJSON(c), *key);
    if (!token.ok()) {
      std::cerr << "e2e: could not sign a gateway token: " << token.error().message() << "\n";
      return false;
    }
    auto ctx = rs::Context().WithOutgoingMetadata({{"id", gw.id}, {"token", *token}});
    const std::size_t cl = g / 3;
    auto s =
        clients_[(cl % routers_) * per_router_ + (cl / routers_) % per_router_]->Uplink(ctx);
    if (!s.ok()) {
      std::cerr << "e2e: gateway " << gw.id << ": " << s.error().message() << "\n";
      return false;
    }
    s->SetSendQueueLimit(64);
    gw.stream = std::move(*s);
  }
  std::cout << "opened " << gateways_.size() << " gateway streams (" << clusters_
            << " clusters of 3) on " << conns_.size() << " channels to " << routers_
            << " routers\n";
  return true;
}

void Load::SendFrame(Device& d, std::size_t cluster, std::int64_t t0) {
  const std::uint32_t fcnt = ++d.fcnt;
  crv::lorawan::PHYPayload p;
  p.MHDR.MType = crv::lorawan::MType::UnconfirmedDataUp;
  auto mac = std::make_unique<crv::lorawan::MACPayload>();
  mac->FHDR.DevAddr = d.addr;
  mac->FHDR.FCnt = fcnt;
  mac->FPort = 1;
  std::vector<std::uint8_t> body(12);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(fcnt + i);
  mac->FRMPayload.push_back(std::make_unique<crv::lorawan::DataPayload>(std::move(body)));
  p.MACPayload = std::move(mac);
  auto bytes = p.EncryptFRMPayload(d.app).ok() && p.SetMIC(d.nwk).ok()
                   ? p.MarshalBinary()
                   : crv::Result<std::vector<std::uint8_t>>(crv::Error());
  if (!bytes.ok()) return;

  router::UplinkMessage up;
  up.Payload = std::move(*bytes);
  auto& md = up.ProtocolMetadata.MutableLoRaWAN();
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  up.GatewayMetadata.Frequency = 868'100'000;
  up.GatewayMetadata.SNR = 8;
  // A concentrator clock in microseconds, away from 0.
  up.GatewayMetadata.Timestamp = static_cast<std::uint32_t>(t0 / 1000) + 1'000'000;

  const std::size_t slot = fcnt % kSlots;
  d.sent_at[slot].store(t0, std::memory_order_relaxed);
  d.pending[slot].store(fcnt, std::memory_order_release);
  bool any = false;
  for (std::size_t j = 0; j < 3; ++j) {
    up.GatewayMetadata.RSSI = -60 - static_cast<float>(5 * j);
    Gateway& gw = gateways_[cluster * 3 + j];
    crv::Status st = gw.stream->Send(up, [this](crv::Status r) {
      if (!r.ok()) totals_.copies_failed.fetch_add(1, std::memory_order_relaxed);
    });
    if (st.ok()) {
      any = true;
    } else {
      totals_.copies_refused.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (uplink_bytes_ == 0) uplink_bytes_ = up.Size();
  if (any) {
    totals_.frames.fetch_add(1, std::memory_order_relaxed);
  } else {
    d.pending[slot].store(kFree, std::memory_order_relaxed);
  }
}

void Load::OnMessage(std::string_view topic, std::string_view payload) {
  const std::int64_t now = NowNs();
  // <app>/devices/bench-<i>/up, with "counter":<n> in the message
  const auto at = topic.find("/devices/bench-");
  const auto c = payload.find("\"counter\":");
  if (at == std::string_view::npos || c == std::string_view::npos) {
    totals_.unknown.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::size_t i = 0;
  std::uint32_t fcnt = 0;
  const char* t = topic.data() + at + 15;
  std::from_chars(t, topic.data() + topic.size(), i);
  const char* p = payload.data() + c + 10;
  std::from_chars(p, payload.data() + payload.size(), fcnt);
  if (i >= devices_.size()) {
    totals_.unknown.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Device& d = *devices_[i];
  const std::size_t slot = fcnt % kSlots;
  std::uint32_t want = fcnt;
  if (!d.pending[slot].compare_exchange_strong(want, kFree, std::memory_order_acq_rel)) {
    totals_.duplicates.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::int64_t sent = d.sent_at[slot].load(std::memory_order_relaxed);
  totals_.received.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard l(lat_mu_);
  latencies_.push_back(now - sent);
  last_arrival_ = now;
  mqtt_bytes_ += payload.size();
  ++mqtt_count_;
}

bool Load::Subscribe() {
  std::string uri = env_["CRV_DEVNET_MQTT_ADDRESS"];
  if (uri.find("://") == std::string::npos) uri = "tcp://" + uri;
  e2e::MqttReaderOptions o{
      .uri = uri,
      .user = env_["CRV_DEVNET_MQTT_USER"],
      .password = Slurp(env_["CRV_DEVNET_MQTT_PASSWORD_FILE"]),
      .filter = args_.apps <= 1 ? App(args_, 0) + "/devices/+/up" : "+/devices/+/up",
      .id = "crv-bench-e2e"};
  sub_ = std::make_unique<e2e::MqttReader>(
      o, [this](std::string_view topic, std::string_view payload) { OnMessage(topic, payload); });
  if (!sub_->ok()) {
    std::cerr << "e2e: could not subscribe to " << o.filter << " at " << uri << "\n";
    return false;
  }
  return true;
}

void Load::Unsubscribe() { sub_.reset(); }

std::map<std::string, long> Load::RedisStats(int* clients) {
  std::map<std::string, long> calls;
  std::string a = env_["CRV_DEVNET_REDIS_ADDRESS"];
  const auto colon = a.rfind(':');
  redisContext* c = redisConnect(a.substr(0, colon).c_str(), std::stoi(a.substr(colon + 1)));
  if (c == nullptr || c->err) {
    if (c) redisFree(c);
    return calls;
  }
  const std::string pw = Slurp(env_["CRV_DEVNET_REDIS_PASSWORD_FILE"]);
  if (auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", pw.c_str()))) {
    freeReplyObject(r);
  }
  for (const char* section : {"commandstats", "clients", "stats"}) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO %s", section));
    if (r == nullptr) break;
    if (r->type == REDIS_REPLY_STRING) {
      std::istringstream in(std::string(r->str, r->len));
      for (std::string line; std::getline(in, line);) {
        // cmdstat_hget:calls=12,usec=...
        if (line.rfind("cmdstat_", 0) == 0) {
          const auto colon2 = line.find(':');
          const auto eq = line.find("calls=");
          if (colon2 != std::string::npos && eq != std::string::npos) {
            calls[line.substr(8, colon2 - 8)] = std::stol(line.substr(eq + 6));
          }
        } else if (line.rfind("total_reads_processed:", 0) == 0) {
          calls[kReads] = std::stol(line.substr(22));
        } else if (line.rfind("connected_clients:", 0) == 0 && clients != nullptr) {
          *clients = std::stoi(line.substr(18)) - 1;  // not this one
        }
      }
    }
    freeReplyObject(r);
  }
  redisFree(c);
  return calls;
}

// One frame of the first device until it arrives: the network has found its way to the
// devices' prefix.
bool Load::Probe() {
  const auto end = Clock::now() + seconds(90);
  while (Clock::now() < end) {
    const long before = totals_.received.load();
    SendFrame(*devices_[0], 0, NowNs());
    const auto wait = Clock::now() + seconds(2);
    while (Clock::now() < wait) {
      if (totals_.received.load() > before) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  return false;
}

void Load::Step(int rate, int secs, bool measured) {
  {
    std::lock_guard l(lat_mu_);
    latencies_.clear();
  }
  const long sent0 = totals_.frames.load(), recv0 = totals_.received.load(),
             dup0 = totals_.duplicates.load(),
             refused0 = totals_.copies_refused.load() + totals_.copies_failed.load();
  int redis_clients = 0;
  const auto redis0 = RedisStats(nullptr);

  // Each sender owns the clusters c with c % senders == its index and their devices, and sends
  // its share of the rate, each frame at its own time (open loop).
  const int senders = std::max(1, args_.senders);
  const std::int64_t start = NowNs() + 50'000'000;
  const std::int64_t stop = start + static_cast<std::int64_t>(secs) * 1'000'000'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::size_t> mine;
      for (std::size_t d = 0; d < devices_.size(); ++d) {
        if (static_cast<int>((d % clusters_) % static_cast<std::size_t>(senders)) == t) {
          mine.push_back(d);
        }
      }
      if (mine.empty()) return;
      const double my_rate =
          rate * static_cast<double>(mine.size()) / static_cast<double>(devices_.size());
      const double gap_ns = 1e9 / my_rate;
      for (std::uint64_t k = 0;; ++k) {
        const auto due = start + static_cast<std::int64_t>(static_cast<double>(k) * gap_ns);
        if (due >= stop) break;
        std::int64_t now = NowNs();
        if (due > now) {
          std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
          now = NowNs();
        }
        const std::size_t d = mine[k % mine.size()];
        SendFrame(*devices_[d], d % clusters_, now);
      }
    });
  }
  for (auto& th : threads) th.join();
  const double sent_secs = static_cast<double>(NowNs() - start) / 1e9;
  const long sent = totals_.frames.load() - sent0;
  // The last ones through the dedup window and the rest of the way.
  const auto drain_end = Clock::now() + seconds(args_.drain);
  while (Clock::now() < drain_end && totals_.received.load() - recv0 < sent) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::this_thread::sleep_for(milliseconds(500));  // duplicates that trail
  const auto redis1 = RedisStats(&redis_clients);
  const long received = totals_.received.load() - recv0;
  if (const auto a = redis0.find(kReads), z = redis1.find(kReads);
      received == sent && received > 0 && a != redis0.end() && z != redis1.end()) {
    // Only a step that lost nothing tells the round trips of one uplink: a lost one has made
    // some of its round trips.
    const double per = static_cast<double>(z->second - a->second - 8) / received;
    redis_per_uplink_ = redis_per_uplink_ > 0 ? std::min(redis_per_uplink_, per) : per;
  }
  redis_clients_ = std::max(redis_clients_, redis_clients);
  if (!measured) return;

  StepResult r;
  r.rate = rate;
  r.sent = sent;
  r.received = totals_.received.load() - recv0;
  r.lost = r.sent - r.received;
  r.duplicates = totals_.duplicates.load() - dup0;
  r.refused = totals_.copies_refused.load() + totals_.copies_failed.load() - refused0;
  r.offered = static_cast<double>(sent) / sent_secs;
  std::vector<std::int64_t> lat;
  std::int64_t last = 0;
  {
    std::lock_guard l(lat_mu_);
    lat.swap(latencies_);
    last = last_arrival_;
  }
  r.delivered = static_cast<double>(r.received) /
                std::max(sent_secs, static_cast<double>(last - start) / 1e9);
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    auto at = [&](double q) {
      return static_cast<double>(lat[std::min(lat.size() - 1,
                                              static_cast<std::size_t>(q * lat.size()))]) /
             1e6;
    };
    r.p50_ms = at(0.50);
    r.p99_ms = at(0.99);
    r.max_ms = static_cast<double>(lat.back()) / 1e6;
  }
  long reads = 0;
  std::cout << "redis per uplink:";
  for (const auto& [cmd, n] : redis1) {
    const auto it = redis0.find(cmd);
    const long delta = n - (it == redis0.end() ? 0 : it->second);
    if (cmd == kReads) {
      reads = delta - 8;  // this program's own: two AUTH and two INFO per reading
      continue;
    }
    if (delta <= 0 || cmd == "info" || cmd == "auth") continue;
    if (r.received > 0) {
      std::printf(" %s=%.2f", cmd.c_str(), static_cast<double>(delta) / r.received);
    }
  }
  r.redis_per_uplink = r.received > 0 ? static_cast<double>(reads) / r.received : 0;
  std::printf("; round trips %.2f\n", r.redis_per_uplink);
  r.redis_clients = redis_clients;
  std::printf(
      "step %d/s for %d s: sent %ld (%.0f/s), delivered %ld (%.0f/s), lost %ld, duplicates %ld, "
      "copies refused %ld, unknown messages %ld, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
      rate, secs, r.sent, r.offered, r.received, r.delivered, r.lost, r.duplicates, r.refused,
      totals_.unknown.load(), r.p50_ms, r.p99_ms, r.max_ms);
  std::fflush(stdout);
  results.push_back(r);
}

std::vector<int> Ints(const std::string& list) {
  std::vector<int> out;
  for (const std::string& item : List(list)) out.push_back(std::stoi(item));
  return out;
}

int Usage() {
  std::cerr << "usage: e2e_load --devnet DIR [--rates 5000,20000] [--duration 120] "
               "[--devices 5000] [--apps 2] [--seeded 1 --fcnt-base N] [--clusters N] [--channels 16] [--senders 4] "
               "[--floor 3] [--floor-only 1] "
               "[--drain 15] [--out FILE.json]\n";
  return 2;
}

void WriteJSON(const Args& a, const Load& load, const e2e::FloorRates& floor, int window_ms) {
  std::ofstream out(a.out);
  out << "{\"context\": {\"executable\": \"e2e_load\"}, \"benchmarks\": [\n";
  bool first = true;
  for (const auto& r : load.results) {
    const std::string floor_name = "BM_E2EFloor/" + std::to_string(r.rate) + "/real_time";
    const double floor_ns = floor.uplinks() > 0 ? 1e9 / floor.uplinks() : 0;
    const double ns = r.delivered > 0 ? 1e9 / r.delivered : 0;
    char buf[2048];
    std::snprintf(
        buf, sizeof buf,
        "%s{\"name\": \"%s\", \"run_type\": \"iteration\", \"iterations\": 1, \"real_time\": "
        "%.3f, \"cpu_time\": %.3f, \"time_unit\": \"ns\", \"floor_per_s\": %.0f, "
        "\"gateway_per_s\": %.0f, \"broker_per_s\": %.0f, \"ns_per_s\": %.0f, "
        "\"handler_per_s\": %.0f, \"redis_per_s\": %.0f, \"mqtt_per_s\": %.0f}",
        first ? "" : ",\n", floor_name.c_str(), floor_ns, floor_ns, floor.uplinks(),
        floor.gateway, floor.broker, floor.networkserver, floor.handler, floor.redis,
        floor.mqtt);
    out << buf;
    first = false;
    // The time per uplink over the floor's: at most 2 is at least half the floor's rate.
    std::snprintf(
        buf, sizeof buf,
        ",\n{\"name\": \"BM_E2EUplinks/%d/real_time\", \"run_type\": \"iteration\", "
        "\"iterations\": 1, \"real_time\": %.3f, \"cpu_time\": %.3f, \"time_unit\": \"ns\", "
        "\"label\": \"vs %s goal <= 2\", \"uplinks_per_s\": %.0f, \"rate_ratio\": %.3f, "
        "\"p50_ms\": %.1f, \"p99_ms\": %.1f, \"p99_goal_ms\": %d, \"sent\": %ld, \"lost\": %ld, "
        "\"duplicates\": %ld}",
        r.rate, ns, ns, floor_name.c_str(), r.delivered,
        floor.uplinks() > 0 ? r.delivered / floor.uplinks() : 0.0, r.p50_ms, r.p99_ms,
        window_ms + 20, r.sent, r.lost, r.duplicates);
    out << buf;
  }
  out << "\n]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  // As in crv: the gateways, the subscriber and the floor would otherwise share one global lock.
  crv::rpc::server::TurnOffLockOrderChecks();
  if (argc == 8 && std::string(argv[1]) == "--publish-floor") {
    return e2e::PublishFloor(argv[2], argv[3], argv[4], argv[5], std::stoul(argv[6]),
                             milliseconds(std::stol(argv[7])));
  }
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    try {
      if (k == "--devnet") a.devnet = v;
      else if (k == "--rates") a.rates = Ints(v);
      else if (k == "--duration") a.duration = std::stoi(v);
      else if (k == "--devices") a.devices = std::stoi(v);
      else if (k == "--apps") a.apps = std::stoi(v);
      else if (k == "--seeded") a.seeded = v == "1";
      else if (k == "--fcnt-base") a.fcnt_base = static_cast<std::uint32_t>(std::stoul(v));
      else if (k == "--clusters") a.clusters = std::stoi(v);
      else if (k == "--channels") a.channels = std::stoi(v);
      else if (k == "--senders") a.senders = std::stoi(v);
      else if (k == "--floor") a.floor = std::stoi(v);
      else if (k == "--floor-only") a.floor_only = v == "1";
      else if (k == "--drain") a.drain = std::stoi(v);
      else if (k == "--out") a.out = v;
      else return Usage();
    } catch (const std::exception&) {
      return Usage();
    }
  }
  if (argc % 2 == 0 || a.devnet.empty() || a.rates.empty() || a.devices <= 0 ||
      a.devices > 65536) {
    return Usage();
  }
  auto env = ReadEnv(a.devnet + "/env");
  if (env.empty()) {
    std::cerr << "e2e: no network described in " << a.devnet << "/env\n";
    return 1;
  }
  const std::string broker_config = Slurp(a.devnet + "/broker/config.yml");
  int window_ms = 200;
  if (auto p = broker_config.find("deduplication-delay:"); p != std::string::npos) {
    window_ms = std::atoi(broker_config.c_str() + p + 20);
  }

  Load load(a, env);
  if (!a.floor_only) {
    try {
      if (!load.Setup() || !load.Subscribe()) return 1;
    } catch (const std::exception& e) {
      std::cerr << "e2e: " << e.what() << "\n";
      return 1;
    }
    if (!load.Probe()) {
      std::cerr << "e2e: no uplink reached MQTT within 90 s\n";
      return 1;
    }
    // One frame per device at a gentle rate: every device known all the way, off the record.
    load.Step(std::min(2000, a.rates.front()), (a.devices + 1999) / 2000 + 1, false);
    for (int rate : a.rates) load.Step(rate, a.duration, true);
    load.Unsubscribe();
  }

  e2e::FloorRates floor;
  if (a.floor > 0) {
    e2e::FloorShape s;
    s.duration = seconds(a.floor);
    const int top = *std::max_element(a.rates.begin(), a.rates.end());
    s.gateway_streams = load.gateway_streams() > 0
                            ? static_cast<int>(load.gateway_streams())
                            : 3 * (a.clusters > 0 ? a.clusters : (top + 15) / 16);
    s.channels = load.channels() > 0 ? static_cast<int>(load.channels()) : a.channels;
    // Without a step that lost nothing: the round trips the components made in one that did.
    double per = load.redis_per_uplink();
    for (const auto& r : load.results) {
      if (per <= 0 || (r.lost == 0 && r.redis_per_uplink < per)) per = r.redis_per_uplink;
    }
    s.redis_callers = load.redis_clients() > 0 ? load.redis_clients() : 60;
    s.redis_per_uplink = per > 0 ? per : 9;
    // The broker's connections to its network server, and calls at once up to the server's
    // workers (one per Redis connection), which bound what it serves at a time.
    s.ns_channels = 4;
    s.unary_callers = 150;
    const std::size_t up = load.uplink_bytes() > 0 ? load.uplink_bytes() : 80;
    s.gateway_bytes = up;
    s.broker_bytes = up + 48;  // with the gateway's ID and the router's fields
    s.ns_request_bytes = 16;
    s.ns_answer_bytes = 160;
    s.handler_bytes = 3 * up + 64;
    s.mqtt_bytes = load.mqtt_bytes() > 0 ? load.mqtt_bytes() : 600;
    s.cert_pem = Slurp(a.devnet + "/router/server.cert");
    s.key_pem = Slurp(a.devnet + "/router/server.key");
    s.redis_address = env["CRV_DEVNET_REDIS_ADDRESS"];
    s.redis_password = Slurp(env["CRV_DEVNET_REDIS_PASSWORD_FILE"]);
    s.mqtt_address = env["CRV_DEVNET_MQTT_ADDRESS"];
    s.mqtt_user = env["CRV_DEVNET_MQTT_USER"];
    s.mqtt_password = Slurp(env["CRV_DEVNET_MQTT_PASSWORD_FILE"]);
    s.mqtt_password_file = env["CRV_DEVNET_MQTT_PASSWORD_FILE"];
    s.program = "/proc/self/exe";
    floor = e2e::MeasureFloor(s);
    if (!floor.error.empty()) std::cerr << "e2e: floor: " << floor.error << "\n";
    std::printf(
        "floor (%d gateway streams on %d channels, %d unary callers on %d channels, %d redis "
        "callers at %.2f round trips per uplink): %.0f uplinks/s (gateway hop %.0f, broker hop "
        "%.0f, networkserver calls %.0f, handler hop %.0f, redis %.0f, mqtt %.0f)\n",
        s.gateway_streams, s.channels, s.unary_callers, s.ns_channels, s.redis_callers,
        s.redis_per_uplink, floor.uplinks(), floor.gateway, floor.broker, floor.networkserver,
        floor.handler, floor.redis, floor.mqtt);
  }
  for (const auto& r : load.results) {
    std::printf("e2e %d/s: %.0f uplinks/s, p50 %.1f ms, p99 %.1f ms (goal < %d), lost %ld, "
                "floor %.0f/s, ratio %.2f (goal >= 0.5)\n",
                r.rate, r.delivered, r.p50_ms, r.p99_ms, window_ms + 20, r.lost,
                floor.uplinks(), floor.uplinks() > 0 ? r.delivered / floor.uplinks() : 0.0);
  }
  if (!a.out.empty()) WriteJSON(a, load, floor, window_ms);
  return 0;
}
