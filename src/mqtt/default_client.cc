/*
 * Wraps paho's asynchronous client so that each operation returns a Token and received messages
 * reach typed handlers. An operation is registered by Track and given to paho, whose callback ends
 * in Listener::Done and finishes the token. An arriving message goes through OnMessage, which
 * matches its topic against subscriptions_ and calls the stored wrappers; these parse the topic,
 * decode the body where needed and call the user's handler. mu_ guards the shared maps and the
 * reconnect flag, and is released before handlers or token callbacks run, since those may call
 * back into the client.
 */
#include "mqtt/default_client.h"

#include <mqtt/async_client.h>

#include <thread>

#include "mqtt/fields.h"
#include "mqtt/no_delay.h"
#include "mqtt/topics.h"
#include "utils/errors/errors.h"
#include "utils/random/random.h"

namespace crv::mqtt {

namespace types = core::types;
using utils::errors::Errorf;

// Links one paho operation to its token. paho gets a plain reference and does not own the
// listener, so the entry in listeners_ keeps it alive until Done runs.
struct DefaultClient::Listener : ::mqtt::iaction_listener {
  DefaultClient* client = nullptr;
  Token token = Token::Pending();

  void on_success(const ::mqtt::token&) override { Done({}); }
  void on_failure(const ::mqtt::token& t) override {
    Done(Errorf("{}", ::mqtt::exception(t.get_return_code()).what()));
  }
  void Done(Status result) {
    // Takes over the map's reference, so that erasing the entry does not destroy this object and
    // its token while Done is still running.
    std::shared_ptr<Listener> self;
    {
      std::lock_guard lock(client->mu_);
      auto it = client->listeners_.find(this);
      if (it != client->listeners_.end()) {
        self = std::move(it->second);
        client->listeners_.erase(it);
      }
    }
    // Outside the lock: a callback of the token may publish or subscribe, which locks mu_ again,
    // and std::mutex is not recursive.
    token.Finish(std::move(result));
  }
};

DefaultClient::DefaultClient(log::InterfacePtr logger, std::string id, std::string username,
                             std::string password, std::vector<std::string> brokers,
                             Options options)
    : log_(logger ? std::move(logger) : log::Default()),
      options_(options),
      client_id_(id + "-" + utils::random::String(16)),
      brokers_(brokers.empty() ? std::vector<std::string>{"tcp://localhost"} : brokers) {
  ::mqtt::connect_options_builder b;
  // paho has no ping time-out of its own: a missing answer to a ping counts against the
  // keep-alive interval.
  b.keep_alive_interval(std::chrono::seconds(30))
      .clean_session(true)
      .automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10))
      .connect_timeout(std::chrono::seconds(30));
  if (!username.empty()) b.user_name(username);
  if (!password.empty()) b.password(password);
  // Tests the argument, not brokers_, which is never empty: without a list, paho uses the one
  // address given to the client below.
  if (!brokers.empty()) b.servers(std::make_shared<::mqtt::string_collection>(brokers));
  connect_options_ = std::make_unique<::mqtt::connect_options>(b.finalize());
  // paho refuses a publish while kMaxBufferedMessages are still unsent (its default is 100, a
  // few tens of milliseconds of a busy handler's uplinks).
  ::mqtt::create_options create;
  create.set_max_buffered_messages(kMaxBufferedMessages);
  mqtt_ = std::make_unique<::mqtt::async_client>(brokers_.front(), client_id_, create, nullptr);
  // The handlers are set before a connection can exist, so they see the first one too.
  mqtt_->set_connected_handler([this](const std::string&) { OnConnected(); });
  mqtt_->set_connection_lost_handler([this](const std::string& cause) { OnConnectionLost(cause); });
  mqtt_->set_message_callback([this](::mqtt::const_message_ptr msg) {
    if (msg) OnMessage(*msg);
  });
}

DefaultClient::~DefaultClient() {
  // paho is disconnected and destroyed first, so that none of its callbacks runs while the
  // remaining listeners are taken out. Their tokens then finish with an error, which releases
  // anyone still waiting on them.
  Disconnect();
  mqtt_.reset();
  // Operations paho never finished.
  std::map<Listener*, std::shared_ptr<Listener>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(listeners_);
  }
  for (auto& [_, l] : left) l->token.Finish(utils::errors::New("MQTT client closed"));
}

// Blocks until an attempt succeeds or all have failed. With connect_retries at 0 the loop is
// skipped and the error ends in "(no attempt)"; otherwise it carries the text of the last
// exception.
Status DefaultClient::Connect() {
  if (IsConnected()) return {};
  std::string last = "no attempt";
  for (int attempt = 0; attempt < options_.connect_retries; ++attempt) {
    try {
      auto tok = mqtt_->connect(*connect_options_);
      // This second only decides whether to warn; the wait below blocks until paho reports success
      // or throws, which ends the attempt.
      if (!tok->wait_for(std::chrono::seconds(1))) {
        log_->Warn("mqtt: connection took longer than expected...");
      }
      tok->wait();
      return {};
    } catch (const ::mqtt::exception& e) {
      last = e.what();
    }
    log_->Warnf("mqtt: could not connect ({}), retrying...", last);
    std::this_thread::sleep_for(options_.connect_retry_delay);
  }
  return Errorf("Could not connect to MQTT Broker ({})", last);
}

void DefaultClient::Disconnect() {
  if (!IsConnected()) return;
  log_->Debug("mqtt: disconnecting");
  try {
    mqtt_->disconnect(25)->wait();
  } catch (const ::mqtt::exception& e) {
    log_->Warnf("mqtt: could not disconnect ({})", e.what());
  }
}

bool DefaultClient::IsConnected() const { return mqtt_ && mqtt_->is_connected(); }

// Registers the listener before the caller hands it to paho, because paho's thread may report the
// outcome before the publish or subscribe call has returned.
Token DefaultClient::Track(std::shared_ptr<Listener>& out) {
  out = std::make_shared<Listener>();
  out->client = this;
  std::lock_guard lock(mu_);
  listeners_.emplace(out.get(), out);
  return out->token;
}

Token DefaultClient::Publish(const std::string& topic, std::string_view payload) {
  std::shared_ptr<Listener> l;
  Token t = Track(l);
  try {
    mqtt_->publish(topic, payload.data(), payload.size(), options_.publish_qos, false, nullptr, *l);
  } catch (const ::mqtt::exception& e) {
    // When paho refuses the message at once, as with a full buffer, no callback follows. Without
    // this call the token would stay pending and the listener would stay in the map.
    l->Done(Errorf("{}", e.what()));
  }
  return t;
}

Token DefaultClient::SubscribeTo(const std::string& topic) {
  std::shared_ptr<Listener> l;
  Token t = Track(l);
  try {
    mqtt_->subscribe(topic, options_.subscribe_qos, nullptr, *l);
  } catch (const ::mqtt::exception& e) {
    l->Done(Errorf("{}", e.what()));
  }
  return t;
}

// Stores the handler before asking the broker, since messages may arrive as soon as it accepts. A
// second call with the same filter replaces the first handler. The entry stays when the request
// fails, so a later reconnect tries it again.
Token DefaultClient::Subscribe(const std::string& topic, MessageHandler h) {
  {
    std::lock_guard lock(mu_);
    subscriptions_[topic] = std::move(h);
  }
  return SubscribeTo(topic);
}

// Forgets the handler first, so that a reconnect in the meantime does not bring the subscription
// back. Messages still on their way are logged as unhandled unless another filter matches them.
Token DefaultClient::Unsubscribe(const std::string& topic) {
  {
    std::lock_guard lock(mu_);
    subscriptions_.erase(topic);
  }
  std::shared_ptr<Listener> l;
  Token t = Track(l);
  try {
    mqtt_->unsubscribe(topic, nullptr, *l);
  } catch (const ::mqtt::exception& e) {
    l->Done(Errorf("{}", e.what()));
  }
  return t;
}

void DefaultClient::OnConnected() {
  log_->Info("mqtt: connected");
  NoDelayToward(brokers_);
  std::vector<std::string> topics;
  {
    std::lock_guard lock(mu_);
    // False on the first connection, when callers make their own subscriptions. After a loss, the
    // clean session means that the broker has forgotten them, so each filter is sent again.
    if (!reconnecting_) return;
    // Copied out, because SubscribeTo locks mu_ through Track.
    for (const auto& [topic, _] : subscriptions_) topics.push_back(topic);
    reconnecting_ = false;
  }
  for (const auto& topic : topics) {
    log_->Infof("mqtt: re-subscribing to topic: {}", topic);
    (void)SubscribeTo(topic);
  }
}

void DefaultClient::OnConnectionLost(const std::string& cause) {
  log_->Warnf("mqtt: disconnected ({}), reconnecting...", cause);
  std::lock_guard lock(mu_);
  reconnecting_ = true;
}

// Calls every handler whose filter matches, in the order of the filters in the map: one for a
// single device and one for all devices both run for that device's message.
void DefaultClient::OnMessage(const ::mqtt::message& msg) {
  const std::string& topic = msg.get_topic();
  const std::string& payload = msg.get_payload();
  // Copies, so that a handler runs without mu_ and may publish, subscribe or even remove its own
  // subscription.
  std::vector<MessageHandler> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [filter, h] : subscriptions_) {
      if (TopicMatches(filter, topic)) handlers.push_back(h);
    }
  }
  if (handlers.empty()) {
    log_->Warnf("mqtt: received unhandled message: {}", topic);
    return;
  }
  for (const auto& h : handlers) h(topic, payload);
}

// Publication.

Token DefaultClient::PublishUplink(const types::UplinkMessage& msg) {
  return PublishUplinkJSON(msg.AppID, msg.DevID, types::MarshalJSON(msg));
}

Token DefaultClient::PublishUplinkJSON(std::string_view app_id, std::string_view dev_id,
                                       std::string_view json) {
  DeviceTopic t{std::string(app_id), std::string(dev_id), std::string(kUplink), ""};
  return Publish(t.String(), json);
}

Token DefaultClient::PublishUplinkFields(std::string_view app_id, std::string_view dev_id,
                                         const types::PayloadFields& fields) {
  std::vector<Token> tokens;
  std::string body;
  for (const auto& [name, value] : FlattenFields(fields)) {
    // Skipped without an error, so a field with an unusable name does not fail the others.
    if (!PublishableFieldName(name)) continue;
    // AppendJSON adds to the end: without the clear, values 1 and 2 would go out as "1" and "12".
    body.clear();
    types::AppendJSON(body, *value);
    DeviceTopic t{std::string(app_id), std::string(dev_id), std::string(kUplink), name};
    tokens.push_back(Publish(t.String(), body));
  }
  // Without a publication no callback would count down, and the combined token would never finish.
  if (tokens.empty()) return Token::Done({});
  // Finished by the last publication to finish; the last error stays.
  struct Combined {
    Token token = Token::Pending();
    std::mutex mu;
    std::size_t left = 0;
    Status last;
  };
  auto combined = std::make_shared<Combined>();
  // The full count is set before the first callback is attached, as a publication may finish at
  // any moment. Three fields count 3, 2, 1, 0, and only the callback that reaches 0 finishes the
  // result.
  combined->left = tokens.size();
  Token result = combined->token;
  for (const Token& t : tokens) {
    t.OnComplete([combined, log = log_](const Status& s) {
      bool done;
      Status last;
      {
        std::lock_guard lock(combined->mu);
        // A later success does not clear the error: failure, success, success still ends in the
        // failure.
        if (!s.ok()) combined->last = s;
        done = --combined->left == 0;
        last = combined->last;
      }
      if (!s.ok()) log->Warnf("mqtt: error publishing uplink fields: {}", s.error().message());
      if (done) combined->token.Finish(last);
    });
  }
  return result;
}

Token DefaultClient::PublishDownlink(const types::DownlinkMessage& msg) {
  types::DownlinkMessage body = msg;
  // Only the copy loses its IDs; the topic is built from msg, which still has them.
  body.AppID.clear();
  body.DevID.clear();
  DeviceTopic t{msg.AppID, msg.DevID, std::string(kDownlink), ""};
  return Publish(t.String(), types::MarshalJSON(body));
}

Token DefaultClient::PublishDeviceEvent(std::string_view app_id, std::string_view dev_id,
                                        std::string_view event, const types::EventData& data) {
  DeviceTopic t{std::string(app_id), std::string(dev_id), std::string(kEvents), std::string(event)};
  return Publish(t.String(), types::MarshalJSON(data));
}

Token DefaultClient::PublishAppEvent(std::string_view app_id, std::string_view event,
                                     const types::EventData& data) {
  ApplicationTopic t{std::string(app_id), std::string(kEvents), std::string(event)};
  return Publish(t.String(), types::MarshalJSON(data));
}

// Goes out as a device event named kActivationEvent, on the topic that SubscribeDeviceActivations
// listens to.
Token DefaultClient::PublishActivation(const types::Activation& act) {
  DeviceTopic t{act.AppID, act.DevID, std::string(kEvents), std::string(types::kActivationEvent)};
  return Publish(t.String(), types::MarshalJSON(act));
}

// Wrappers.

DefaultClient::MessageHandler DefaultClient::UplinkWrapper(UplinkHandler h) {
  return [this, h = std::move(h)](std::string_view topic, std::string_view payload) {
    auto t = ParseDeviceTopic(topic);
    if (!t.ok()) {
      log_->Warnf("mqtt: received message on invalid uplink topic: {}", topic);
      return;
    }
    types::UplinkMessage msg;
    if (Status s = types::UnmarshalJSON(payload, msg); !s.ok()) {
      log_->Warnf("mqtt: could not unmarshal uplink: {}", s.error().message());
      return;
    }
    // Set after the decoding, so that IDs inside the payload cannot override those of the topic.
    msg.AppID = t->AppID;
    msg.DevID = t->DevID;
    h(*this, t->AppID, t->DevID, msg);
  };
}

DefaultClient::MessageHandler DefaultClient::DownlinkWrapper(DownlinkHandler h) {
  return [this, h = std::move(h)](std::string_view topic, std::string_view payload) {
    auto t = ParseDeviceTopic(topic);
    if (!t.ok()) {
      log_->Warnf("mqtt: received message on invalid downlink topic: {}", topic);
      return;
    }
    types::DownlinkMessage msg;
    if (Status s = types::UnmarshalJSON(payload, msg); !s.ok()) {
      log_->Warnf("mqtt: could not unmarshal downlink: {}", s.error().message());
      return;
    }
    // The topic names the device, whatever the body says.
    msg.AppID = t->AppID;
    msg.DevID = t->DevID;
    h(*this, t->AppID, t->DevID, msg);
  };
}

DefaultClient::MessageHandler DefaultClient::DeviceEventWrapper(DeviceEventHandler h) {
  return [this, h = std::move(h)](std::string_view topic, std::string_view payload) {
    auto t = ParseDeviceTopic(topic);
    if (!t.ok()) {
      log_->Warnf("mqtt: received message on invalid events topic: {}", topic);
      return;
    }
    h(*this, t->AppID, t->DevID, t->Field, payload);
  };
}

DefaultClient::MessageHandler DefaultClient::AppEventWrapper(AppEventHandler h) {
  return [this, h = std::move(h)](std::string_view topic, std::string_view payload) {
    auto t = ParseApplicationTopic(topic);
    if (!t.ok()) {
      log_->Warnf("mqtt: received message on invalid events topic: {}", topic);
      return;
    }
    h(*this, t->AppID, t->Field, payload);
  };
}

// Makes a DeviceEventHandler, not a MessageHandler: DeviceEventWrapper goes around it and has
// already parsed the topic, so only the payload can fail here. The event name is ignored, as the
// subscription fixes it.
DeviceEventHandler DefaultClient::ActivationWrapper(ActivationHandler h) {
  return
      [this, h = std::move(h)](DefaultClient& c, std::string_view app_id, std::string_view dev_id,
                               std::string_view, std::string_view payload) {
        types::Activation act;
        if (Status s = types::UnmarshalJSON(payload, act); !s.ok()) {
          log_->Warnf("mqtt: could not unmarshal activation: {}", s.error().message());
          return;
        }
        act.AppID = std::string(app_id);
        act.DevID = std::string(dev_id);
        h(c, app_id, dev_id, act);
      };
}

// Subscriptions.

namespace {
// Subscribing and unsubscribing both build their filters here, because subscriptions_ is keyed by
// the exact text. An application-wide subscription is therefore ended by the application-wide
// call, not by unsubscribing one of its devices.
std::string Device(std::string_view app, std::string_view dev, std::string_view type,
                   std::string_view field = "") {
  return DeviceTopic{std::string(app), std::string(dev), std::string(type), std::string(field)}
      .String();
}
std::string AppEvents(std::string_view app, std::string_view event) {
  return ApplicationTopic{std::string(app), std::string(kEvents), std::string(event)}.String();
}
}  // namespace

Token DefaultClient::SubscribeDeviceUplink(std::string_view app, std::string_view dev,
                                           UplinkHandler h) {
  return Subscribe(Device(app, dev, kUplink), UplinkWrapper(std::move(h)));
}
Token DefaultClient::SubscribeAppUplink(std::string_view app, UplinkHandler h) {
  return SubscribeDeviceUplink(app, "", std::move(h));
}
Token DefaultClient::SubscribeUplink(UplinkHandler h) {
  return SubscribeDeviceUplink("", "", std::move(h));
}
Token DefaultClient::SubscribeDeviceDownlink(std::string_view app, std::string_view dev,
                                             DownlinkHandler h) {
  return Subscribe(Device(app, dev, kDownlink), DownlinkWrapper(std::move(h)));
}
Token DefaultClient::SubscribeAppDownlink(std::string_view app, DownlinkHandler h) {
  return SubscribeDeviceDownlink(app, "", std::move(h));
}
Token DefaultClient::SubscribeDownlink(DownlinkHandler h) {
  return SubscribeDeviceDownlink("", "", std::move(h));
}
Token DefaultClient::SubscribeDeviceEvents(std::string_view app, std::string_view dev,
                                           std::string_view event, DeviceEventHandler h) {
  return Subscribe(Device(app, dev, kEvents, event), DeviceEventWrapper(std::move(h)));
}
Token DefaultClient::SubscribeAppEvents(std::string_view app, std::string_view event,
                                        AppEventHandler h) {
  return Subscribe(AppEvents(app, event), AppEventWrapper(std::move(h)));
}
Token DefaultClient::SubscribeDeviceActivations(std::string_view app, std::string_view dev,
                                                ActivationHandler h) {
  // Shares its map key with SubscribeDeviceEvents for kActivationEvent: for the same IDs,
  // whichever is called last replaces the other's handler.
  return SubscribeDeviceEvents(app, dev, types::kActivationEvent, ActivationWrapper(std::move(h)));
}
Token DefaultClient::SubscribeAppActivations(std::string_view app, ActivationHandler h) {
  return SubscribeDeviceActivations(app, "", std::move(h));
}
Token DefaultClient::SubscribeActivations(ActivationHandler h) {
  return SubscribeDeviceActivations("", "", std::move(h));
}

Token DefaultClient::UnsubscribeDeviceUplink(std::string_view app, std::string_view dev) {
  return Unsubscribe(Device(app, dev, kUplink));
}
Token DefaultClient::UnsubscribeAppUplink(std::string_view app) {
  return UnsubscribeDeviceUplink(app, "");
}
Token DefaultClient::UnsubscribeUplink() { return UnsubscribeDeviceUplink("", ""); }
Token DefaultClient::UnsubscribeDeviceDownlink(std::string_view app, std::string_view dev) {
  return Unsubscribe(Device(app, dev, kDownlink));
}
Token DefaultClient::UnsubscribeAppDownlink(std::string_view app) {
  return UnsubscribeDeviceDownlink(app, "");
}
Token DefaultClient::UnsubscribeDownlink() { return UnsubscribeDeviceDownlink("", ""); }
Token DefaultClient::UnsubscribeDeviceEvents(std::string_view app, std::string_view dev,
                                             std::string_view event) {
  return Unsubscribe(Device(app, dev, kEvents, event));
}
Token DefaultClient::UnsubscribeAppEvents(std::string_view app, std::string_view event) {
  return Unsubscribe(AppEvents(app, event));
}
// Removes whichever handler holds this filter, including one set through SubscribeDeviceEvents.
Token DefaultClient::UnsubscribeDeviceActivations(std::string_view app, std::string_view dev) {
  return UnsubscribeDeviceEvents(app, dev, types::kActivationEvent);
}
Token DefaultClient::UnsubscribeAppActivations(std::string_view app) {
  return UnsubscribeDeviceActivations(app, "");
}
Token DefaultClient::UnsubscribeActivations() { return UnsubscribeDeviceActivations("", ""); }

}  // namespace crv::mqtt
