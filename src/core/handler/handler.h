#pragma once

// The handler: the application side of the network. It links to its one broker, turns the
// broker's uplinks into application messages for the publishers (the sinks) and sends the
// applications' downlinks back through the same broker. After Init its members are only read.
//
//   auto h = NewRedisHandler(redis, settings);
//   h->AddSink(mqtt_sink);                // before Init, in the order they are filled
//   CRV_RETURN_IF_ERROR(h->Init(*component));
//   ...
//   h->Shutdown();                        // after the gRPC server stopped

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/broker/broker.crv.grpc.h"
#include "api/broker/brokerclient/client.h"
#include "api/handler/handler.crv.grpc.h"
#include "api/protocol/lorawan/device.crv.grpc.h"
#include "config/reader.h"
#include "config/store.h"
#include "core/component/component.h"
#include "core/handler/application/store.h"
#include "core/handler/device/store.h"
#include "core/handler/fanout.h"
#include "core/handler/fields/fields.h"
#include "core/handler/functions/limiter.h"
#include "core/storage/redis/client.h"
#include "grpc/gateway/exchange.h"
#include "grpc/server/connection.h"
#include "grpc/server/server_builder.h"
#include "log/log.h"
#include "metrics/meter/meter.h"
#include "random/random.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/tracker.h"

namespace crv::core::handler {

// The settings the handler copies when it is made.
inline constexpr std::string_view kBrokerIDKey = "handler.broker-id";
inline constexpr std::string_view kDefaultBrokerID = "dev";
// The key prefix of the device and application stores.
inline constexpr std::string_view kStorePrefix = "handler";

class HandlerRPC;
// Publication to applications and the downlink intake (integrations.h).
class Integrations;
struct IntegrationOptions;

// The application manager's: the limit per caller address that comes before any key reaches
// an account server, and where DISABLE_DEVICE_REGISTRATIONS is read.
struct ManagerOptions {
  std::int64_t peer_rate = 10;  // calls per second
  std::int64_t peer_burst = 20;
  config::EnvLookup env = config::ProcessEnv;
};

struct Options {
  utils::clock::Clock* clock = &utils::clock::SystemClock();
  // Null: the cryptographic source. Draws the AppNonces of joins.
  random::Interface* random = nullptr;
  ManagerOptions manager = {};
  // The broker link: uplinks taken from the broker and not yet handled, at most. At the bound
  // the link stops taking, and the broker client's queue drops what comes on.
  std::size_t max_uplinks_in_flight = 4096;
  // Subscribe streams to the broker: one carries a message per write completion, which under
  // load falls behind what the broker deduplicates. At 4,000 uplinks/s on one host 16 streams
  // carried 1,300/s and 64 carried 2,800/s. The link's queue holds its buffer once per stream.
  std::size_t subscribe_streams = 64;
};

class Manager;

// The wait after an uplink is published before the device's downlink queue is read.
inline constexpr std::chrono::milliseconds kResponseDeadline{100};

class Handler {
 public:
  Handler(std::shared_ptr<device::Store> devices, std::shared_ptr<application::Store> applications,
          const config::Reader& settings, Options options = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Before Init. Each returns the handler, so that calls chain; the publishers they name come
  // with their sinks.
  Handler& WithMQTT(std::string username, std::string password, std::vector<std::string> brokers);
  Handler& WithMQTTFields(bool enabled);
  Handler& WithAMQP(std::string username, std::string password, std::string host,
                    std::string exchange);
  Handler& WithDeviceAttributes(std::span<const std::string> keys);
  // A publisher's intake; filled in the order added.
  Handler& AddSink(std::shared_ptr<Sink> sink);

  // Once, before any call is served: keeps the component, starts the status meters, fetches the
  // account servers' keys, announces the handler, starts the fan-out, links to the broker and
  // reports healthy. The first failing step's error is returned.
  Status Init(component::Component& component);
  // After the gRPC server stopped: ends the work under way on the pool and the timers, then the
  // fan-out and the broker link.
  void Shutdown();

  // "handler.Handler": the broker's join calls.
  Status RegisterRPC(rpc::server::ServerBuilder& builder);
  // "handler.HandlerManager", "handler.ApplicationManager" and "lorawan.DevAddrManager".
  Status RegisterManager(rpc::server::ServerBuilder& builder);

  // A data uplink from the broker: checked, decrypted, decoded, saved, published and answered
  // with the device's next downlink. Runs on the workers; done is called once, on a worker.
  void HandleUplink(api::broker::DeduplicatedUplinkMessage up, std::function<void(Status)> done);
  // An application's downlink onto the device's queue. Blocks on Redis: call it on a worker.
  Status EnqueueDownlink(types::DownlinkMessage down);
  // The broker's join challenge and the join itself; done is called once, on a worker.
  void HandleActivationChallenge(
      api::broker::ActivationChallengeRequest req,
      std::function<void(Result<api::broker::ActivationChallengeResponse>)> done);
  void HandleActivation(api::broker::DeduplicatedDeviceActivationRequest req,
                        std::function<void(Result<api::handler::DeviceActivationResponse>)> done);

  // The MQTT broker URLs, in the order given.
  std::vector<std::string> MQTTURLs() const;
  const std::string& broker_id() const { return broker_id_; }

  // Hands up to the fan-out; taken(false) when it is shutting down. taken must not block.
  void PublishUplink(types::UplinkMessage up, std::function<void(bool taken)> taken);
  // Offers a device event for at most 10 ms; a warning on log when it is dropped.
  void EmitEvent(const log::InterfacePtr& log, types::DeviceEvent event);

  // The application manager's: the JSON gateway's front of it, which hands each request on to
  // next with the HTTP client's address for the manager's limit per caller address. After
  // RegisterManager.
  rpc::gateway::Handler GatewayFront(rpc::gateway::Handler next) const;

  // The uplink and downlink chains, the broker link and the status.
  // The meters' rates and the process's statistics; empty before Init.
  api::handler::Status GetStatus();
  // Uplinks taken from the broker and not yet handled.
  std::size_t UplinksInFlight() const;
  // Init's steps that need no peer, for benchmarks that drive the chains alone: the meters and
  // the fan-out on the component. Downlinks then find no broker.
  Status Start(component::Component& component);

 private:
  Status AssociateBroker();

  // The uplink and downlink chains, the broker link and the status.
  void StartFanOut();
  struct BrokerLink;
  struct UplinkRun;
  class ManagerRPC;
  void Publish(std::shared_ptr<UplinkRun> run);
  void ReadQueue(std::shared_ptr<UplinkRun> run);
  void Respond(std::shared_ptr<UplinkRun> run);
  void Finish(std::shared_ptr<UplinkRun> run, Status result);
  // fn on the workers; a full pool is tried again shortly, a closed tracker runs cancelled.
  void OnWorker(std::function<void()> fn, std::function<void()> cancelled);
  // dev was read and saved by the caller.
  Status HandleDownlink(types::DownlinkMessage down, api::broker::DownlinkMessage tmpl,
                        device::Device& dev);
  Status ConvertToLoRaWAN(const log::InterfacePtr& log, const types::DownlinkMessage& down,
                          api::broker::DownlinkMessage& tmpl, const device::Device& dev);
  log::InterfacePtr Log() const;
  // Onto the broker stream's queue, never waiting; false when no broker's queue took it.
  bool SendDownlink(std::shared_ptr<const api::broker::DownlinkMessage> down);

  std::shared_ptr<device::Store> devices_;
  std::shared_ptr<application::Store> applications_;
  std::string broker_id_;
  utils::clock::Clock& clock_;
  random::Interface* random_;

  struct MQTT {
    std::string username, password;
    std::vector<std::string> brokers;
  };
  struct AMQP {
    std::string username, password, host, exchange;
  };
  std::optional<MQTT> mqtt_;
  bool mqtt_fields_ = false;
  std::optional<AMQP> amqp_;
  std::vector<std::shared_ptr<Sink>> sinks_;

  // Set by Init, read without a lock afterwards.
  component::Component* component_ = nullptr;
  struct Meters {
    explicit Meters(utils::clock::Clock& clock)
        : uplink(clock), downlink(clock), activations(clock) {}
    metrics::meter::Meter uplink, downlink, activations;
  };
  std::unique_ptr<Meters> meters_;
  std::unique_ptr<FanOut> fanout_;
  std::optional<rpc::server::Connection> broker_conn_;
  std::unique_ptr<api::broker::BrokerClient> broker_;
  std::unique_ptr<api::broker::BrokerManagerClient> broker_manager_;
  std::unique_ptr<api::protocol::lorawan::DeviceManagerClient> device_manager_;

  // The join procedure and the broker's service of it (activation.cc, handler_rpc.cc).
  struct Join;
  friend class HandlerRPC;
  std::shared_ptr<HandlerRPC> rpc_;

  // Publication to applications and the downlink intake (integrations.cc).
 public:
  // Before Init: the clients' connection attempts, the AMQP downlink queue, the intake's bound.
  Handler& WithIntegrationOptions(IntegrationOptions options);

 private:
  Status StartIntegrations();
  void StopIntegrations();
  std::shared_ptr<IntegrationOptions> integration_options_;
  std::shared_ptr<Integrations> integrations_;

  // The application manager (manager.cc), built by RegisterManager.
  friend class Manager;
  ManagerOptions manager_options_;
  std::shared_ptr<Manager> manager_;
  void StopManager();

  // The uplink and downlink chains, the broker link and the status.
  std::size_t max_uplinks_in_flight_;
  std::size_t subscribe_streams_;
  functions::RunLimiter limiter_;
  std::unique_ptr<fields::FieldProcessors> fields_;
  std::unique_ptr<ManagerRPC> manager_rpc_;
  std::shared_ptr<BrokerLink> link_;
  std::atomic<bool> stopping_{false};

  // Declared last: it goes first, and waits for what it tracks.
  utils::Tracker tracker_;
};

// The handler over the Redis client, its stores under kStorePrefix.
std::unique_ptr<Handler> NewRedisHandler(std::shared_ptr<storage::redis::Client> client,
                                         const config::Reader& settings, Options options = {});

}  // namespace crv::core::handler
