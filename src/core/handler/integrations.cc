/*
 * Builds the MQTT and AMQP clients with their downlink subscriptions and sinks, and ties them into
 * the handler. Handler::StartIntegrations runs the Handle call of each configured protocol and
 * adds the sinks to the handler's list only when all of them succeeded. Downlinks come in the
 * other way, through enqueue_ into EnqueueDownlink. The pointers double as a record of how far a
 * start got, which lets the stop methods run after a partial one.
 */
#include "core/handler/integrations.h"

#include <utility>

#include "amqp/default_client.h"
#include "amqp/publisher.h"
#include "amqp/sink.h"
#include "amqp/subscriber.h"
#include "config/keys.h"
#include "core/handler/handler.h"
#include "core/handler/integrations_sink.h"
#include "mqtt/default_client.h"
#include "mqtt/sink.h"

namespace crv::core::handler {

namespace {

// An unknown key gives an empty string, which HandleAMQP takes as no default to warn about.
std::string Default(std::string_view key) {
  const config::KeyInfo* k = config::FindKey(key);
  return k == nullptr ? "" : std::string(k->default_value);
}

}  // namespace

Integrations::Integrations(log::InterfacePtr logger, utils::workers::Pool& workers,
                           utils::timer::Service& timers, DownlinkIntake::Enqueue enqueue,
                           IntegrationOptions options)
    : log_(logger ? std::move(logger) : log::Default()),
      workers_(workers),
      timers_(timers),
      enqueue_(std::move(enqueue)),
      options_(std::move(options)) {}

Integrations::~Integrations() { Shutdown(); }

// An error return leaves the client and intake in place; Shutdown, at the latest from the
// destructor, stops them.
Status Integrations::HandleMQTT(std::string username, std::string password,
                                std::vector<std::string> urls, bool fields) {
  mqtt::Options o;
  o.connect_retries = options_.connect_retries;
  o.connect_retry_delay = options_.connect_retry_delay;
  mqtt_ =
      std::make_unique<mqtt::DefaultClient>(log_, std::string(kMQTTClientID), std::move(username),
                                            std::move(password), std::move(urls), o);
  CRV_RETURN_IF_ERROR(mqtt_->Connect());
  auto log = log_->WithField("Protocol", "MQTT");
  // Made before the subscription, whose callback keeps a raw pointer to it and may run as soon as
  // the broker answers.
  intake_ = std::make_unique<DownlinkIntake>(workers_, log, enqueue_, options_.intake_bound);
  mqtt::Token t = mqtt_->SubscribeDownlink(
      [intake = intake_.get()](mqtt::DefaultClient&, std::string_view, std::string_view,
                               const types::DownlinkMessage& msg) { intake->Offer(msg); });
  t.Wait();
  CRV_RETURN_IF_ERROR(t.Error());
  mqtt::Sink::Options so;
  so.timeout = options_.mqtt_timeout;
  so.fields = fields;
  // Set last, so that sinks() offers no MQTT sink unless the subscription succeeded.
  mqtt_sink_ = std::make_unique<mqtt::Sink>(*mqtt_, timers_, log_, so);
  return {};
}

Status Integrations::HandleAMQP(std::string username, std::string password, std::string host,
                                std::string exchange, std::string queue) {
  amqp::Options o;
  o.connect_retries = options_.connect_retries;
  o.connect_retry_delay = options_.connect_retry_delay;
  o.default_username = Default(kAMQPUsernameKey);
  o.default_password = Default(kAMQPPasswordKey);
  // A deployment that kept the published default is open to anyone who read it.
  const std::string& in_use = username.empty() ? o.default_password : password;
  // An empty username means the default pair is in use, so the given password is ignored here:
  // username "" with password "x" still compares the default with itself and warns. The check
  // comes before the moves below because in_use may refer to password.
  if (!o.default_password.empty() && in_use == o.default_password) {
    log_->Warnf("The AMQP password is the built-in default: set {}", kAMQPPasswordKey);
  }
  amqp_ = std::make_unique<amqp::DefaultClient>(log_, std::move(username), std::move(password),
                                                std::move(host), o);
  CRV_RETURN_IF_ERROR(amqp_->Connect());
  if (Status s = amqp_->EnsureExchange(exchange); !s.ok()) {
    StopAMQP();
    return s;
  }
  // Read before queue is moved away. A named queue passes true, false as the last two arguments,
  // an empty name false, true.
  const bool named = !queue.empty();
  subscriber_ = amqp_->NewSubscriber(exchange, std::move(queue), named, !named);
  Status s = subscriber_->Open();
  if (s.ok()) {
    // Unlike MQTT's callback this one bypasses the intake, so intake_bound does not apply and the
    // consumer is held up while enqueue runs.
    s = subscriber_->SubscribeDownlink(
        [enqueue = enqueue_](amqp::Subscriber&, std::string_view, std::string_view,
                             const types::DownlinkMessage& msg) { (void)enqueue(msg); });
  }
  if (!s.ok()) {
    StopAMQP();
    return s;
  }
  auto log = log_->WithField("Protocol", "AMQP");
  publisher_ = amqp_->NewPublisher(exchange);
  // The consumer is already running here, so a failure has to close it too, which StopAMQP does.
  if (s = publisher_->Open(); !s.ok()) {
    log->WithError(s.error())->Error("Could not open publisher channel");
    StopAMQP();
    return s;
  }
  amqp_sink_ = std::make_unique<amqp::Sink>(*publisher_, log_, amqp::Sink::Options{});
  return {};
}

// The first call that finds a started protocol fixes the list; a protocol started later would not
// be added. The returned pointers share their objects with sinks_, so Shutdown closes the same
// sinks the fan-out holds.
std::vector<std::shared_ptr<Sink>> Integrations::sinks() {
  if (sinks_.empty()) {
    if (mqtt_sink_) sinks_.push_back(std::make_shared<IntegrationSink>(*mqtt_sink_));
    if (amqp_sink_) sinks_.push_back(std::make_shared<IntegrationSink>(*amqp_sink_));
  }
  return {sinks_.begin(), sinks_.end()};
}

void Integrations::StopAMQP() {
  // The consumer first: its handler may still be queueing a downlink.
  if (subscriber_) (void)subscriber_->Close();
  // The sink writes through the publisher, so it closes first, and the connection under both goes
  // last.
  if (amqp_sink_) amqp_sink_->Close();
  if (publisher_) (void)publisher_->Close();
  if (amqp_) amqp_->Disconnect();
}

void Integrations::Shutdown() {
  // A downlink callback waiting for room gives up, so that the client can disconnect.
  if (intake_) intake_->Close();
  // Closing a sink publishes what it has queued, so this comes while both clients are still
  // connected.
  for (const auto& s : sinks_) s->Close();
  if (mqtt_) mqtt_->Disconnect();
  StopAMQP();
}

// The handler's side.

Handler& Handler::WithIntegrationOptions(IntegrationOptions options) {
  // Has to come before StartIntegrations, which copies the options; without it the defaults apply.
  integration_options_ = std::make_shared<IntegrationOptions>(std::move(options));
  return *this;
}

Status Handler::StartIntegrations() {
  if (!mqtt_ && !amqp_) return {};
  IntegrationOptions o = integration_options_ ? *integration_options_ : IntegrationOptions{};
  // Copied out because o is moved into the Integrations below.
  const std::string queue = o.amqp_downlink_queue;
  integrations_ = std::make_shared<Integrations>(
      component_->Logger(), component_->Workers(), component_->Timers(),
      [this](types::DownlinkMessage d) { return EnqueueDownlink(std::move(d)); }, std::move(o));
  if (mqtt_) {
    CRV_RETURN_IF_ERROR(
        integrations_->HandleMQTT(mqtt_->username, mqtt_->password, MQTTURLs(), mqtt_fields_));
  }
  if (amqp_) {
    CRV_RETURN_IF_ERROR(integrations_->HandleAMQP(amqp_->username, amqp_->password, amqp_->host,
                                                  amqp_->exchange, queue));
  }
  for (auto& s : integrations_->sinks()) sinks_.push_back(std::move(s));
  return {};
}

// integrations_ is null when neither protocol was configured. It is kept after the shutdown, not
// reset.
void Handler::StopIntegrations() {
  if (integrations_) integrations_->Shutdown();
}

}  // namespace crv::core::handler
