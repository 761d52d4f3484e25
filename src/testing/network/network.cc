/*
 * Runs a small network inside one test process: discovery, a network server and a broker on
 * loopback ports, with peers that act as routers and handlers through broker client streams. The
 * constructor starts the parts in order of need, because the settings of later ones carry the
 * addresses of earlier ones. When a main part fails to start it sets error_ and returns, leaving
 * the rest null. Parts owns everything, and the destructor takes it down from the broker back to
 * discovery.
 */
#include "testing/network/network.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "account/claims/claims.h"
#include "api/broker/broker.crv.grpc.h"
#include "api/handler/handler.crv.grpc.h"
#include "config/memory_reader.h"
#include "core/discovery/announcement/redis_store.h"
#include "core/discovery/discovery.h"
#include "core/networkserver/device/redis_device_store.h"
#include "core/networkserver/networkserver.h"
#include "core/storage/redis/client.h"
#include "core/types/dev_addr_prefix.h"
#include "lorawan/phy_payload.h"
#include "utils/security/files.h"
#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace crv::test::network {

namespace bc = api::broker::brokerclient;
namespace storage = ::crv::core::storage;
using utils::security::PrivateKey;

namespace {

constexpr char kBrokerID[] = "broker-1";

// Waits up to d for the next message of q and returns a copy of it, or nullopt when the time is up
// or the queue hands over no value. The callback shares ownership of the promise, so the promise
// lives as long as the callback does, even after this function has returned.
template <class T>
std::optional<T> TakeWithin(bc::MessageQueue<T>& q, std::chrono::milliseconds d) {
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  auto t = q.Take([p](std::optional<std::shared_ptr<const T>> v) {
    p->set_value(v && *v ? std::optional<T>(**v) : std::nullopt);
  });
  auto f = p->get_future();
  if (f.wait_for(d) == std::future_status::timeout) {
    // If Cancel fails, the callback is taken to be running or done, so the code goes on to get()
    // and returns that message instead of losing it.
    if (q.Cancel(t)) return std::nullopt;
  }
  return f.get();
}

// Starts a server for c on a port the system picks (port 0) and writes its address to target. A
// failed start is recorded as a test failure, returns null and leaves target as it was. The port
// is read after BuildAndStart, since it is not known before the server is bound.
std::unique_ptr<rpc::server::Server> Serve(
    component::Component& c, const std::function<void(rpc::server::ServerBuilder&)>& add,
    std::string* target) {
  rpc::server::ServerBuilder b;
  int port = 0;
  c.ServerOptions(b, "127.0.0.1:0", &port);
  add(b);
  auto built = b.BuildAndStart();
  EXPECT_TRUE(built.ok()) << built.error().message();
  if (!built.ok()) return nullptr;
  c.RegisterRPC(**built);
  *target = "127.0.0.1:" + std::to_string(port);
  return std::move(*built);
}

// The join challenge and join of a handler, answered with its application key.
class Joins final : public api::handler::HandlerServer {
 public:
  Joins(lorawan::AES128Key key, std::chrono::milliseconds delay) : key_(key), delay_(delay) {}
  ~Joins() override { Release(); }
  std::atomic<int> challenges{0}, activations{0};

  // Waits for the late answers: before the server stops.
  void Release() {
    // The threads are swapped out under the lock and joined without it, so a challenge that comes
    // in meanwhile can still add its own. A second call finds an empty list, which lets the
    // destructor call this again after an explicit Release.
    std::vector<std::thread> late;
    {
      std::lock_guard l(mu_);
      late.swap(late_);
    }
    for (auto& t : late) t.join();
  }

  void ActivationChallenge(
      rpc::server::CallContext&, const api::broker::ActivationChallengeRequest& req,
      rpc::server::Responder<api::broker::ActivationChallengeResponse> r) override {
    challenges.fetch_add(1);
    Result<api::broker::ActivationChallengeResponse> answer = Answer(req);
    if (delay_.count() == 0) return r.Finish(answer);
    std::lock_guard l(mu_);
    // The answer is worked out before the thread starts and moved into it, so the thread does not
    // touch req, which may be gone by the time the delay is over.
    late_.emplace_back([r = std::move(r), answer = std::move(answer), d = delay_]() mutable {
      std::this_thread::sleep_for(d);
      r.Finish(answer);
    });
  }
  void Activate(rpc::server::CallContext&,
                const api::broker::DeduplicatedDeviceActivationRequest& req,
                rpc::server::Responder<api::handler::DeviceActivationResponse> r) override {
    activations.fetch_add(1);
    api::handler::DeviceActivationResponse res;
    res.Payload = {0x20};
    if (req.ResponseTemplate && req.ResponseTemplate->DownlinkOption) {
      res.DownlinkOption = *req.ResponseTemplate->DownlinkOption;
    }
    if (req.ActivationMetadata) res.ActivationMetadata = *req.ActivationMetadata;
    // The session key the network server stores (the application's own stays here).
    if (auto* md = std::get_if<api::protocol::ActivationMetadata_LoRaWAN>(
            &res.ActivationMetadata.Protocol);
        md != nullptr && md->LoRaWAN) {
      // The session key is a plain copy of the application key, not one derived from the join, so
      // a test that knows app_key also knows the key the network server will hold for the device.
      types::NwkSKey k;
      k.bytes = key_.bytes;
      md->LoRaWAN->NwkSKey = k;
    }
    r.Finish(res);
  }

 private:
  // Parses the payload as a LoRaWAN frame, sets its MIC with the application key and returns the
  // frame encoded again. An absent payload is parsed as zero bytes. A parse or MIC error becomes
  // the result, and ActivationChallenge finishes the call with it.
  Result<api::broker::ActivationChallengeResponse> Answer(
      const api::broker::ActivationChallengeRequest& req) const {
    lorawan::PHYPayload frame;
    CRV_RETURN_IF_ERROR(
        frame.UnmarshalBinary(req.Payload ? *req.Payload : std::vector<std::uint8_t>{}));
    CRV_RETURN_IF_ERROR(frame.SetMIC(key_));
    api::broker::ActivationChallengeResponse res;
    res.Payload = *frame.MarshalBinary();
    return res;
  }

  lorawan::AES128Key key_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::vector<std::thread> late_;
};

// One peer in one of three shapes: a router has a router stream; a handler played here has joins,
// server and a handler stream; a handler run by the test has just its component. The methods
// therefore check for null, and sending on a stream the peer lacks does nothing. Members are
// destroyed from the last up, so streams go before their client and the server before the joins it
// calls.
class PeerImpl final : public Network::Peer {
 public:
  std::unique_ptr<Identity> id;
  std::unique_ptr<component::Component> c;
  std::unique_ptr<Joins> joins;
  std::unique_ptr<TLSServer> server;
  std::unique_ptr<bc::Client> client;
  std::unique_ptr<bc::RouterStream> router;
  std::unique_ptr<bc::HandlerStream> handler;
  bool own = false;  // the test's handler runs on the component

  component::Component& component() override { return *c; }
  void Uplink(api::broker::UplinkMessage up) override {
    if (router) router->Uplink(std::make_shared<const api::broker::UplinkMessage>(std::move(up)));
  }
  void Downlink(api::broker::DownlinkMessage down) override {
    if (handler) {
      handler->Downlink(std::make_shared<const api::broker::DownlinkMessage>(std::move(down)));
    }
  }
  std::optional<api::broker::DownlinkMessage> NextDownlink(std::chrono::milliseconds d) override {
    if (!router) return std::nullopt;
    return TakeWithin(*router->Downlink(), d);
  }
  std::optional<api::broker::DeduplicatedUplinkMessage> NextUplink(
      std::chrono::milliseconds d) override {
    if (!handler) return std::nullopt;
    return TakeWithin(*handler->Uplink(), d);
  }
  int challenges() const override { return joins ? joins->challenges.load() : 0; }
  int activations() const override { return joins ? joins->activations.load() : 0; }
  void Close() override {
    if (router) router->Close();
    if (handler) handler->Close();
  }
};

}  // namespace

struct Network::Parts {
  std::string redis, prefix;
  Options options;
  // ES256, with which Token and AccountToken sign, works on the P-256 curve, so the curve and the
  // algorithm must change together.
  PrivateKey master{EVP_EC_gen("P-256")};
  Identity discovery_id{"crv-net-discovery"}, ns_id{"crv-net-ns"}, broker_id{"crv-net-broker"};
  std::string master_pub, roots;

  std::unique_ptr<component::Component> discovery_c;
  std::shared_ptr<core::discovery::announcement::RedisAnnouncementStore> discovery_store;
  std::unique_ptr<core::discovery::Discovery> discovery;
  std::unique_ptr<rpc::server::Server> discovery_server;
  std::string discovery_target;

  std::unique_ptr<component::Component> ns_c;
  std::shared_ptr<core::networkserver::device::RedisDeviceStore> devices;
  config::MemoryReader ns_settings{{"networkserver.net-id", std::int64_t{19}},
                                   {"eu-rx2-dr", std::int64_t{3}},
                                   {"us-fsb", std::int64_t{1}},
                                   {"au-fsb", std::int64_t{1}}};
  std::unique_ptr<core::networkserver::NetworkServer> ns;
  std::unique_ptr<rpc::server::Server> ns_server;
  std::string ns_target;

  std::unique_ptr<component::Component> broker_c;
  std::unique_ptr<core::broker::Broker> broker;
  std::unique_ptr<rpc::server::Server> broker_server;
  std::string broker_target;

  std::map<std::string, std::unique_ptr<PeerImpl>> peers;

  // Signs claims for a component with the master key. The issuer "master" is the name under which
  // Settings lists the matching public key in auth-servers, so the two must stay the same.
  // Settings passes an empty type; the callers that need a token for a service set auth-token
  // again.
  std::string Token(const std::string& id, const std::string& type) const {
    account::claims::ComponentClaims claims;
    claims.Issuer = "master";
    claims.Subject = id;
    claims.Type = type;
    return *account::claims::Sign(utils::security::JWSAlgorithm::kES256,
                                  account::claims::ToJSON(claims), master);
  }
  // The settings every component shares: its key folder trusting the others' certificates, TLS,
  // and the master account server.
  config::MemoryReader Settings(const std::string& id, const Identity& key_dir) const {
    // Uses roots and discovery_target as they stand at the time of the call: roots has to be
    // filled first, and settings made before discovery serves carry no address for it.
    EXPECT_TRUE(utils::security::WriteFileAtomic(key_dir.dir.Path("ca.cert"), roots, 0644).ok());
    return config::MemoryReader{
        {"id", id},
        {"key-dir", key_dir.dir.path()},
        {"tls", true},
        {"auth-servers", config::StringMap{{"master", "file://" + master_pub}}},
        {"discovery-address", discovery_target},
        {"auth-token", Token(id, "")}};
  }
  // Returns null after recording a test failure, so callers check the pointer before they use it.
  // Without a log in the options the component logs nowhere.
  std::unique_ptr<component::Component> New(const config::Reader& settings,
                                            const std::string& service,
                                            const std::string& address) {
    auto c = component::Component::New(settings, options.log ? options.log : log::Noop(), service,
                                       address);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
};

Network::Network(std::string redis_address, std::string prefix, Options options)
    : p_(std::make_unique<Parts>()) {
  Parts& p = *p_;
  p.redis = std::move(redis_address);
  p.prefix = std::move(prefix);
  p.options = std::move(options);
  // The file lies in discovery's key folder, but the auth-servers setting of all components points
  // to it, so it is written before the first of them is made.
  p.master_pub = p.discovery_id.dir.Path("master.pub");
  EXPECT_TRUE(
      utils::security::WriteFileAtomic(p.master_pub, *utils::security::PublicPEM(p.master), 0644)
          .ok());
  p.roots = p.discovery_id.cert + p.ns_id.cert + p.broker_id.cert;

  // Discovery, which trusts the master account server for announcements.
  p.discovery_c = p.New(p.Settings("discovery", p.discovery_id), "discovery", "127.0.0.1:1");
  storage::redis::Options ro;
  ro.address = p.redis;
  ro.pool_size = 4;
  // The suffixes ":discovery" here and ":ns" below keep the two stores apart, as they share one
  // Redis and the test's prefix.
  p.discovery_store = std::make_shared<core::discovery::announcement::RedisAnnouncementStore>(
      std::make_shared<storage::redis::Client>(ro), p.prefix + ":discovery");
  p.discovery = std::make_unique<core::discovery::Discovery>(p.discovery_store);
  p.discovery->WithMasterAuthServers({"master"});
  if (!p.discovery_c || !p.discovery->Init(*p.discovery_c).ok()) {
    error_ = "discovery did not start";
    return;
  }
  // Serve fills discovery_target, which Settings hands to the components made from here on. Making
  // a peer earlier would leave it without discovery.
  p.discovery_server = Serve(
      *p.discovery_c, [&](rpc::server::ServerBuilder& b) { p.discovery->RegisterRPC(b); },
      &p.discovery_target);

  // Routers and handlers, announced before the broker first lists them.
  auto peer = [&](const std::string& service, const std::string& id, const HandlerSpec* h) {
    auto impl = std::make_unique<PeerImpl>();
    impl->id = std::make_unique<Identity>("crv-net-" + id);
    // Routers and handlers run by the test keep this address, since no server is started for them
    // here; the other handlers replace it below with the address of their own server.
    std::string address = "127.0.0.1:1";
    const bool own = h != nullptr && !h->stand_in;
    if (h != nullptr && !own) {
      impl->joins = std::make_unique<Joins>(h->app_key, h->challenge_delay);
      // The server starts before the component is made, because the component takes the server's
      // address and Announce then publishes it.
      impl->server = std::make_unique<TLSServer>(*impl->id, [&](rpc::server::ServerBuilder& b) {
        api::handler::RegisterHandlerServer(b, *impl->joins);
      });
      address = impl->server->target();
    }
    config::MemoryReader settings = p.Settings(id, *impl->id);
    if (own) settings.Set("auth-token", p.Token(id, service));  // it announces itself
    impl->c = p.New(settings, service, address);
    impl->own = own;
    // A peer whose component failed is not entered in peers, so asking Router or Handler for its
    // id throws std::out_of_range.
    if (!impl->c) return;
    EXPECT_TRUE(p.discovery->Announce(impl->c->Identity()).ok());
    if (h != nullptr) {
      for (const std::string& app : h->apps) {
        EXPECT_TRUE(p.discovery
                        ->AddMetadata("handler", id,
                                      api::discovery::Metadata{api::discovery::Metadata_AppID{app}})
                        .ok());
      }
    }
    p.peers[id] = std::move(impl);
  };
  for (const std::string& r : p.options.routers) peer("router", r, nullptr);
  for (const HandlerSpec& h : p.options.handlers) peer("handler", h.id, &h);
  // The hook sees discovery and the peers, but no network server or broker yet. Calls that need
  // those, such as PutDevice or broker(), must wait until the constructor is done.
  if (p.options.before_broker) p.options.before_broker(*this);

  // The network server on its device store.
  p.ns_c = p.New(p.Settings("networkserver", p.ns_id), "networkserver", "127.0.0.1:1");
  p.devices = std::make_shared<core::networkserver::device::RedisDeviceStore>(
      std::make_shared<storage::redis::Client>(ro), p.prefix + ":ns", utils::clock::SystemClock());
  p.ns = std::make_unique<core::networkserver::NetworkServer>(p.devices, p.ns_settings);
  // The first 7 bits of 0x26 are 0010011, which is 19, the net-id in ns_settings. In LoRaWAN these
  // bits of a device address name its network, so a change to one of the two values calls for a
  // change to the other.
  EXPECT_TRUE(
      p.ns->UsePrefix(*types::ParseDevAddrPrefix("26000000/7"), {"otaa", "abp", "world"}).ok());
  if (!p.ns_c || !p.ns->Init(*p.ns_c).ok()) {
    error_ = "network server did not start";
    return;
  }
  p.ns_server = Serve(
      *p.ns_c,
      [&](rpc::server::ServerBuilder& b) {
        EXPECT_TRUE(p.ns->RegisterRPC(b).ok());
        EXPECT_TRUE(p.ns->RegisterManager(b).ok());
      },
      &p.ns_target);

  // The broker, with a token the network server signed for it.
  config::MemoryReader bs = p.Settings(kBrokerID, p.broker_id);
  // Replaces the token without a type that Settings put in.
  bs.Set("auth-token", p.Token(kBrokerID, "broker"));
  bs.Set("broker.deduplication-delay", static_cast<std::int64_t>(p.options.deduplication.count()));
  bs.Set("broker.networkserver-address", p.ns_target);
  bs.Set("broker.networkserver-cert",
         p.options.networkserver_cert.empty() ? p.ns_id.cert : p.options.networkserver_cert);
  bs.Set("broker.networkserver-token",
         *utils::security::BuildJWT(kBrokerID, std::chrono::hours(1),
                                    *utils::security::LoadKeypair(p.ns_id.dir.path()),
                                    std::chrono::system_clock::now()));
  p.broker_c = p.New(bs, "broker", "127.0.0.1:1");
  if (!p.broker_c) {
    error_ = "broker component did not start";
    return;
  }
  // Prefixes are registered before Init, so discovery already holds them when the broker starts. A
  // text that does not parse fails the test and is skipped, since there is no value to read from
  // it.
  if (!p.options.broker_prefixes.empty()) {
    EXPECT_TRUE(p.discovery->Announce(p.broker_c->Identity()).ok());
    for (const std::string& text : p.options.broker_prefixes) {
      auto parsed = types::ParseDevAddrPrefix(text);
      EXPECT_TRUE(parsed.ok()) << text;
      if (!parsed.ok()) continue;
      EXPECT_TRUE(p.discovery
                      ->AddMetadata("broker", kBrokerID,
                                    api::discovery::Metadata{
                                        api::discovery::Metadata_DevAddrPrefix{parsed->Bytes()}})
                      .ok());
    }
  }
  p.broker = std::make_unique<core::broker::Broker>(bs, p.options.broker);
  if (Status s = p.broker->Init(*p.broker_c); !s.ok()) {
    error_ = "broker did not start: " + s.error().message();
    return;
  }
  p.broker_server = Serve(
      *p.broker_c,
      [&](rpc::server::ServerBuilder& b) {
        EXPECT_TRUE(p.broker->RegisterRPC(b).ok());
        EXPECT_TRUE(p.broker->RegisterManager(b).ok());
      },
      &p.broker_target);
  // Announced again with the address it serves on, for the components that find the broker through discovery.
  if (p.broker_server) {
    api::discovery::Announcement a = p.broker_c->Identity();
    // The component was made with port 1, before the real port was known. Only this copy of its
    // identity gets the new address.
    a.NetAddress = p.broker_target;
    EXPECT_TRUE(p.discovery->Announce(a).ok());
  }

  // The stream sets.
  for (auto& [id, impl] : p.peers) {
    // A handler that the test runs on its own component has to open its own streams; its client
    // and stream stay null here.
    if (impl->own) continue;
    bc::ClientConfig cfg = bc::DefaultClientConfig(impl->c->Context());
    cfg.Logger = log::Noop();
    impl->client = std::make_unique<bc::Client>(cfg);
    auto conn = impl->c->Pool().DialSecure(p.broker_target);
    if (!conn.ok()) {
      error_ = "no connection to the broker: " + conn.error().message();
      return;
    }
    impl->client->AddServer(kBrokerID, *conn);
    const std::string token = impl->c->BuildJWT().value_or("");
    // Peers run by the test were skipped above, so joins tells the two remaining kinds apart: set
    // for a handler, null for a router.
    if (impl->joins) {
      impl->handler = impl->client->NewHandlerStreams(id, token);
    } else {
      impl->router = impl->client->NewRouterStreams(id, token);
    }
  }
}

// Also runs after a constructor that stopped early, hence the null checks. Streams close first,
// then the broker goes while the network server and the handlers can still answer it, then the
// network server, the peers and at last discovery. Broker, network server and discovery are each
// destroyed before the component they were initialised with.
Network::~Network() {
  Parts& p = *p_;
  for (auto& [id, impl] : p.peers) impl->Close();
  if (p.broker_server) p.broker_server->Shutdown(std::chrono::system_clock::now());
  if (p.broker) {
    p.broker->Shutdown();  // its roads under way end while the network server still answers
  }
  if (p.broker_c) p.broker_c->Workers().Stop();
  p.broker.reset();
  p.broker_c.reset();
  if (p.ns_server) p.ns_server->Shutdown(std::chrono::system_clock::now());
  if (p.ns) p.ns->Shutdown();
  if (p.ns_c) p.ns_c->Workers().Stop();
  p.ns.reset();
  p.ns_c.reset();
  for (auto& [id, impl] : p.peers) {
    // Late answers hold responders of this server, so their threads are joined before it stops.
    // This can take as long as the challenge delay.
    if (impl->joins) impl->joins->Release();
    if (impl->server) impl->server->Stop();
  }
  p.peers.clear();
  if (p.discovery_server) p.discovery_server->Shutdown(std::chrono::system_clock::now());
  if (p.discovery) p.discovery->Shutdown();
  p.discovery.reset();
  p.discovery_c.reset();
}

// This and the next accessor dereference without a check, so they may be used only once the
// constructor has got past the broker without an error.
core::broker::Broker& Network::broker() { return *p_->broker; }
component::Component& Network::broker_component() { return *p_->broker_c; }
std::string Network::broker_target() const { return p_->broker_target; }
// Router and Handler look in the same map, so an id must be unique across both kinds: a handler
// with a router's id would replace it.
Network::Peer& Network::Router(const std::string& id) { return *p_->peers.at(id); }
Network::Peer& Network::Handler(const std::string& id) { return *p_->peers.at(id); }

// Signs the text as given. Unlike Token it fills in no issuer, subject or type, so claims_json
// must bring what the reader of the token expects.
std::string Network::AccountToken(const std::string& claims_json) const {
  return *account::claims::Sign(utils::security::JWSAlgorithm::kES256, claims_json, p_->master);
}

void Network::PutDevice(core::networkserver::device::Device d) {
  // A put replaces: a network started again on the same prefix finds the record of the last one.
  (void)p_->devices->Delete(d.app_eui, d.dev_eui);
  Status s = p_->devices->Set(d);
  EXPECT_TRUE(s.ok()) << s.error().message();
}

// Ends the serving alone: the network server object and its device store stay, so PutDevice still
// works afterwards. The destructor later calls Shutdown on the same server again.
void Network::StopNetworkServer() {
  if (p_->ns_server) p_->ns_server->Shutdown(std::chrono::system_clock::now());
}

void Network::AddMetadata(const std::string& service, const std::string& id,
                          const api::discovery::Metadata& m) {
  EXPECT_TRUE(p_->discovery->AddMetadata(service, id, m).ok());
}

// Makes and announces one more component, which the caller owns. It is not entered in peers, so it
// gets no streams here and the destructor does not close it. Returns null if the component could
// not be made.
std::unique_ptr<component::Component> Network::NewPeer(
    const std::string& service, const std::string& id, const std::string& address,
    const Identity* key_dir, const std::map<std::string, std::string>& auth_servers) {
  std::unique_ptr<Identity> own;
  // A generated identity lasts until this function returns; a caller that needs the key folder for
  // longer passes its own key_dir.
  if (key_dir == nullptr) key_dir = (own = std::make_unique<Identity>("crv-net-" + id)).get();
  config::MemoryReader settings = p_->Settings(id, *key_dir);
  settings.Set("auth-token", p_->Token(id, service));  // so that it may announce itself
  if (!auth_servers.empty()) {
    // Set replaces the whole map, so the master server is listed again before the extra ones are
    // added. An extra server that is also named "master" takes its place.
    config::StringMap servers{{"master", "file://" + p_->master_pub}};
    for (const auto& [k, v] : auth_servers) servers[k] = v;
    settings.Set("auth-servers", servers);
  }
  auto c = p_->New(settings, service, address);
  if (c) {
    EXPECT_TRUE(p_->discovery->Announce(c->Identity()).ok());
  }
  return c;
}

}  // namespace crv::test::network
