#pragma once

// Real components on loopback for the tests of the components that meet: a discovery server on
// the test's Redis with TLS and account-server tokens, the network server with its device store
// there, a broker, and the routers and handlers it serves as broker-client stream sets. Each
// handler also serves the join challenge and join with a stand-in that computes the MIC with its
// application key (perhaps late) and accepts the join with the option of its template;
// what no test sets up yet has no stand-in here.
//
//   test::network::Network net(address(), Prefix("net"), {.routers = {"r1"},
//                                                         .handlers = {{"h1", {"app"}, app_key}}});
//   net.PutDevice(device);                      // a session at the network server
//   net.Router("r1").Uplink(up);                // the copy of one gateway
//   auto got = net.Handler("h1").NextUplink();  // what the application's handler received
//   net.Handler("h1").Downlink(down);  auto d = net.Router("r1").NextDownlink();
//
// Every component runs on the host's clock. Peers are announced before the broker starts (its
// discovery client caches what it first sees). The broker is announced with the address it
// serves on (and broker_prefixes as its prefixes), so that a real router made afterwards with
// NewPeer finds it and dials it. The destructor stops every server before the
// components and stores its calls use. Tests install KeepCallbackQueue (grpc/server's
// rpc_test_util.h), as every test of servers on loopback does.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/broker/brokerclient/client.h"
#include "api/discovery/discovery.crv.h"
#include "core/broker/broker.h"
#include "core/component/component.h"
#include "core/networkserver/device/device.h"
#include "log/log.h"
#include "lorawan/identifiers.h"
#include "testing/network/tls.h"

namespace crv::test::network {

namespace component = ::crv::core::component;
namespace types = ::crv::core::types;

class Network;

struct HandlerSpec {
  std::string id;
  std::vector<std::string> apps;  // announced application IDs
  lorawan::AES128Key app_key;     // answers the join challenge with it
  // Answers each challenge this much later.
  std::chrono::milliseconds challenge_delay{0};
  // False: only its component is made and announced with its applications, for the test's own
  // handler to run on (Handler(id).component()); no stream set, no join stand-in.
  bool stand_in = true;
};

struct Options {
  std::vector<std::string> routers;
  std::vector<HandlerSpec> handlers;
  core::broker::Options broker;
  std::chrono::milliseconds deduplication = std::chrono::milliseconds(100);
  // Announced as the broker's before it starts.
  std::vector<std::string> broker_prefixes;
  // The broker's "networkserver-cert"; empty: the network server's own.
  std::string networkserver_cert;
  // Every component's; null: none.
  log::InterfacePtr log;
  // Runs once the peers are announced, before the broker starts and caches what discovery knows:
  // where a test announces servers of its own (NewPeer, AddMetadata).
  std::function<void(Network&)> before_broker;
};

class Network {
 public:
  class Peer;

  Network(std::string redis_address, std::string prefix, Options options);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Empty when every part started; else why not.
  const std::string& error() const { return error_; }

  core::broker::Broker& broker();
  component::Component& broker_component();
  std::string broker_target() const;
  Peer& Router(const std::string& id);
  Peer& Handler(const std::string& id);

  // An account-server token with these claims (issuer "master"), which every component trusts.
  std::string AccountToken(const std::string& claims_json) const;
  // Stores a session at the network server.
  void PutDevice(core::networkserver::device::Device d);
  // The network server stops answering (its server ends; the broker's calls fail).
  void StopNetworkServer();
  // A component of the service announced to discovery, trusting it, with a token of the
  // service's type and a key pair of its own, or key_dir's, which a stand-in serves with
  // (TLSServer). Beside the master it knows the account servers given (ID to URL), whose
  // access keys it may exchange.
  std::unique_ptr<component::Component> NewPeer(
      const std::string& service, const std::string& id, const std::string& address,
      const Identity* key_dir = nullptr,
      const std::map<std::string, std::string>& auth_servers = {});
  // Metadata of an announced component at discovery (a broker's address prefix, say).
  void AddMetadata(const std::string& service, const std::string& id,
                   const api::discovery::Metadata& m);

  struct Parts;

 private:
  std::unique_ptr<Parts> p_;
  std::string error_;
};

// A router or handler: its component and its stream set to the broker.
class Network::Peer {
 public:
  virtual ~Peer() = default;
  virtual component::Component& component() = 0;
  // Router: an uplink copy to the broker; handler: a downlink.
  virtual void Uplink(api::broker::UplinkMessage up) = 0;
  virtual void Downlink(api::broker::DownlinkMessage down) = 0;
  // What the broker sent, waiting up to d; nothing when none came.
  virtual std::optional<api::broker::DownlinkMessage> NextDownlink(
      std::chrono::milliseconds d = std::chrono::seconds(10)) = 0;
  virtual std::optional<api::broker::DeduplicatedUplinkMessage> NextUplink(
      std::chrono::milliseconds d = std::chrono::seconds(10)) = 0;
  // Handler: challenges and joins its stand-in answered.
  virtual int challenges() const = 0;
  virtual int activations() const = 0;
  // Ends the stream set.
  virtual void Close() = 0;
};

}  // namespace crv::test::network
