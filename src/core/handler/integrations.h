#pragma once

// The handler's publication to applications and its downlink intake, over MQTT and AMQP. At
// start-up each configured protocol's client connects, subscribes to the downlinks of every
// application and starts its publisher; each publisher has a fan-out sink of its own (MQTT
// first). Downlinks go to the handler's queue (enqueue): MQTT's through the workers, AMQP's on
// the consumer's own thread, each delivery acknowledged once enqueue returned.
//
//   Integrations in(logger, workers, timers, [&](types::DownlinkMessage d) {
//     return handler.EnqueueDownlink(std::move(d));
//   });
//   CRV_RETURN_IF_ERROR(in.HandleMQTT(user, password, {"tcp://127.0.0.1:1883"}, true));
//   CRV_RETURN_IF_ERROR(in.HandleAMQP(user, password, "127.0.0.1:5672", "crv.handler",
//                                     std::string(kAMQPDownlinkQueue)));
//   fan-out sinks += in.sinks();
//   ...
//   in.Shutdown();  // after the fan-out closed: publishes what is queued, then disconnects

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/handler/fanout.h"
#include "core/handler/integrations_intake.h"
#include "log/log.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace crv::mqtt {
class DefaultClient;
class Sink;
}  // namespace crv::mqtt
namespace crv::amqp {
class DefaultClient;
class Publisher;
class Sink;
class Subscriber;
}  // namespace crv::amqp

namespace crv::core::handler {

class IntegrationSink;

// How long a publication of MQTT is awaited.
inline constexpr std::chrono::seconds kMQTTTimeout{2};
// The durable queue of the AMQP downlink intake.
inline constexpr std::string_view kAMQPDownlinkQueue = "crv-handler-downlink";
// The prefix of the MQTT client identifier.
inline constexpr std::string_view kMQTTClientID = "crvhdl";
// The settings whose defaults the AMQP client falls back to.
inline constexpr std::string_view kAMQPUsernameKey = "handler.amqp-username";
inline constexpr std::string_view kAMQPPasswordKey = "handler.amqp-password";

struct IntegrationOptions {
  // Of both clients at start-up.
  int connect_retries = 10;
  std::chrono::milliseconds connect_retry_delay{1000};
  // The queue the handler's Init gives HandleAMQP.
  std::string amqp_downlink_queue{kAMQPDownlinkQueue};
  std::size_t intake_bound = kDownlinkIntakeBound;
  std::chrono::nanoseconds mqtt_timeout = kMQTTTimeout;
};

class Integrations {
 public:
  // The pool and timers outlive this; enqueue is the handler's EnqueueDownlink.
  Integrations(log::InterfacePtr logger, utils::workers::Pool& workers,
               utils::timer::Service& timers, DownlinkIntake::Enqueue enqueue,
               IntegrationOptions options = {});
  // Shutdown.
  ~Integrations();
  Integrations(const Integrations&) = delete;
  Integrations& operator=(const Integrations&) = delete;

  // Connects, subscribes to the downlinks of every application (waiting for the broker's
  // answer) and starts the publisher. fields: each payload field also on a topic of its own.
  Status HandleMQTT(std::string username, std::string password, std::vector<std::string> urls,
                    bool fields);
  // Connects, makes sure the exchange exists, consumes queue (durable when named) bound to every
  // downlink key and starts the publisher. A failure after the connection closes what was opened
  // and disconnects. Warns when the password in use is the settings' built-in default.
  Status HandleAMQP(std::string username, std::string password, std::string host,
                    std::string exchange, std::string queue);

  // The fan-out's sinks of the protocols started so far, MQTT first; none when none. Made once,
  // by the first call, after the Handle calls.
  std::vector<std::shared_ptr<Sink>> sinks();

  // Ends the intake, publishes what is queued and disconnects MQTT, then AMQP. Later calls do
  // nothing.
  void Shutdown();

  const IntegrationOptions& options() const { return options_; }

 private:
  void StopAMQP();

  log::InterfacePtr log_;
  utils::workers::Pool& workers_;
  utils::timer::Service& timers_;
  const DownlinkIntake::Enqueue enqueue_;
  const IntegrationOptions options_;

  // Before the client: its callback thread offers to the intake until the client goes.
  std::unique_ptr<DownlinkIntake> intake_;
  std::unique_ptr<mqtt::DefaultClient> mqtt_;
  std::unique_ptr<mqtt::Sink> mqtt_sink_;
  std::unique_ptr<amqp::DefaultClient> amqp_;
  std::unique_ptr<amqp::Subscriber> subscriber_;
  std::unique_ptr<amqp::Publisher> publisher_;
  std::unique_ptr<amqp::Sink> amqp_sink_;
  std::vector<std::shared_ptr<IntegrationSink>> sinks_;
};

}  // namespace crv::core::handler
