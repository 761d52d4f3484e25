#pragma once

// The broker: copies of a frame become one message matched to a device session and handed to the
// one handler of its application; a join goes to the one handler that knows the device, a
// downlink to the router that offered its slot. No thread waits for any of it: a road is a chain
// of continuations, and every resumption (a window's end, an answer, a hand-over) runs on the
// worker pool, where the blocking steps (discovery lookups, dials) run too.
//
//   Broker broker(settings);
//   CRV_RETURN_IF_ERROR(broker.Init(*component));
//   component->ServerOptions(builder, listen);
//   CRV_RETURN_IF_ERROR(broker.RegisterRPC(builder));
//   CRV_RETURN_IF_ERROR(broker.RegisterManager(builder));
//   CRV_ASSIGN_OR_RETURN(auto server, builder.BuildAndStart());
//   component->RegisterRPC(*server);
//   ...
//   broker.Shutdown();
//
// Tests start the roads on parts of their own with Start instead of Init.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/broker/broker.crv.h"
#include "config/reader.h"
#include "core/broker/deduplicator.h"
#include "core/broker/directory.h"
#include "core/broker/network_server.h"
#include "core/broker/peers.h"
#include "core/broker/road_log.h"
#include "grpc/crvctx/context.h"
#include "grpc/server/client_call.h"
#include "grpc/server/connection.h"
#include "grpc/server/server_builder.h"
#include "log/log.h"
#include "metrics/meter/meter.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace crv::core::component {
class Component;
}  // namespace crv::core::component

namespace crv::core::broker {

inline constexpr std::string_view kDeduplicationDelayKey = "broker.deduplication-delay";
inline constexpr std::string_view kNetworkServerAddressKey = "broker.networkserver-address";
inline constexpr std::string_view kNetworkServerCertKey = "broker.networkserver-cert";
inline constexpr std::string_view kNetworkServerTokenKey = "broker.networkserver-token";

// What a duplicate copy of a join request fails with; recognised by identity.
const Error& DuplicateActivation();

struct Options {
  // Roads under way at once; at the bound the intakes stop taking until one ends.
  std::size_t max_roads = 10'000;
  // Messages waiting for one peer's streams, and how long each may wait. A handler's stream
  // takes one message at a time: a short stall of its process at a few thousand uplinks a
  // second must not overflow this.
  std::size_t max_waiting_puts = 1024;
  std::chrono::nanoseconds put_timeout = std::chrono::seconds(5);
  // Each call of the uplink and downlink roads to the network server (joins take their caller's
  // deadline).
  std::chrono::nanoseconds ns_timeout = std::chrono::seconds(10);
  // Connections to the network server, taken in turn: each uplink makes two calls, and one
  // connection carries calls one after another through a single transport.
  std::size_t ns_connections = 4;
  // Copies kept per frame and frames alive in each deduplicator.
  std::size_t max_copies = 100;
  std::size_t max_keys = 100'000;
  // Per second: uplinks of one router, downlinks of one handler, management calls of one caller.
  std::int64_t router_uplink_rate = 1000;
  std::int64_t handler_downlink_rate = 125;
  std::int64_t client_rate = 5;
  // The component's clock when null.
  utils::clock::Clock* clock = nullptr;
};

// What the roads run on. Init makes it of the component; tests give stand-ins.
struct Runtime {
  utils::workers::Pool* workers = nullptr;
  utils::timer::Service* timers = nullptr;
  log::InterfacePtr log;
  std::shared_ptr<NetworkServer> ns;
  std::shared_ptr<Directory> directory;
  // The context of calls to handlers: the broker's own token.
  std::function<rpc::crvctx::Context()> handler_context;
};

class RPC;
class ManagerRPC;

class Broker {
 public:
  using Done = std::function<void(Status)>;
  // The caller's side of an activation: the road stops at its deadline or once it is cancelled,
  // and cancels the calls it has under way.
  struct Call {
    // The router that made the call: the answer can only use its downlink options.
    std::string router;
    std::optional<std::chrono::system_clock::time_point> deadline;
    // Whether the caller went away; polled before each step.
    std::function<bool()> gone;
    std::shared_ptr<rpc::server::CallCancel> cancel = std::make_shared<rpc::server::CallCancel>();
  };

  Broker(const config::Reader& settings, Options options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  Status Init(component::Component& component);
  Status Start(Runtime runtime);
  Status RegisterRPC(rpc::server::ServerBuilder& builder);
  Status RegisterManager(rpc::server::ServerBuilder& builder);
  // Fails what waits in the deduplication windows, then waits for the roads under way (each ends
  // by its calls' deadlines), since they end on the broker's members; the services answer until
  // the server stops. Call it before the network server goes.
  void Shutdown();

  // done (optional) hears the road's outcome once it ends; a duplicate copy ends at once, with
  // success. The road logs its own outcome.
  void HandleUplink(broker_api::UplinkMessage up, Done done = {});
  void HandleDownlink(broker_api::DownlinkMessage down, Done done = {});
  void HandleActivation(broker_api::DeviceActivationRequest req, Call call,
                        Callback<broker_api::DeviceActivationResponse> done);

  // Runs fn once fewer than max_roads roads are under way: at once, or when one ends.
  void WhenRoom(std::function<void()> fn);
  std::size_t roads() const { return roads_.load(); }
  // Resumptions the worker pool refused: each failed its road.
  std::uint64_t refused() const { return refused_.load(); }

  Peers<broker_api::DownlinkMessage>& routers() { return *routers_; }
  Peers<broker_api::DeduplicatedUplinkMessage>& handlers() { return *handlers_; }
  const Options& options() const { return options_; }
  // Empty before Init or Start.
  broker_api::Status GetStatus();

  const std::string& ns_address() const { return ns_address_; }
  const std::string& ns_cert() const { return ns_cert_; }

 private:
  friend class RPC;
  friend class ManagerRPC;
  template <class Self>
  struct Road;
  template <class Self>
  struct StatusRoad;
  struct UplinkRoad;
  struct DeviceLookahead;
  // What a copy of an uplink keeps while its window runs. Its road begins only at the window's
  // end, and a duplicate ends without one.
  struct UplinkArrival {
    Broker* broker;
    utils::clock::SteadyTime start;
    std::int64_t server_time;
    std::string label;
    std::size_t payload_size;
    Done done;
    // The copy's log, made at once only when a duplicate's success is logged; a road's is made
    // of its first copy.
    std::optional<RoadLog> log;
    // The network server's devices for the frame's address, asked for when the first copy
    // arrives; none when the copy is no data frame.
    std::shared_ptr<DeviceLookahead> ahead;
    void operator()(Status s, std::vector<broker_api::UplinkMessage> copies);
  };
  struct DownlinkRoad;
  struct ActivationRoad;

  CallOptions NSCallOptions() const;
  // A message the worker pool refused before its road began: logged and counted.
  void Refused(const Error& err, std::string_view what);
  // Runs fn on a worker; a full pool fails the road with its unavailable error instead.
  bool Resume(std::function<void()> fn, const std::function<void(Error)>& fail);
  void Enter();
  void Leave();
  utils::clock::Clock& Clock() const;
  log::Interface& Log() const { return *rt_.log; }
  Status CheckPrefixAnnouncements();

  Options options_;
  std::chrono::nanoseconds window_;
  std::string ns_address_, ns_cert_, ns_token_;

  component::Component* component_ = nullptr;
  std::optional<rpc::server::Connection> ns_conn_;
  Runtime rt_;
  std::unique_ptr<Deduplicator<broker_api::UplinkMessage, UplinkArrival>> uplinks_;
  std::unique_ptr<Deduplicator<broker_api::DeviceActivationRequest>> activations_;
  std::unique_ptr<Peers<broker_api::DownlinkMessage>> routers_;
  std::unique_ptr<Peers<broker_api::DeduplicatedUplinkMessage>> handlers_;

  struct Meters {
    explicit Meters(utils::clock::Clock& clock)
        : uplink(clock),
          uplink_unique(clock),
          downlink(clock),
          activations(clock),
          activations_unique(clock) {}
    metrics::meter::Meter uplink, uplink_unique, downlink, activations, activations_unique;
    metrics::meter::Histogram deduplication{512};
  };
  std::unique_ptr<Meters> meters_;

  std::atomic<std::size_t> roads_{0};
  std::mutex room_mu_;  // guards room_waiters_ and the wait for roads_ to end
  std::condition_variable roads_ended_;
  std::deque<std::function<void()>> room_waiters_;
  std::atomic<std::size_t> room_waiting_{0};  // room_waiters_ and WhenRoom calls looking
  std::atomic<std::uint64_t> refused_{0};

  std::unique_ptr<RPC> rpc_;
  std::unique_ptr<ManagerRPC> manager_;
};

}  // namespace crv::core::broker
