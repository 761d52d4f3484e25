#pragma once

// The MQTT client of the application side: publishes uplinks, their payload fields, downlinks,
// activations and events on the topics of topic.h, and hands received messages, decoded, to
// typed callbacks. It sits on paho's asynchronous client, which reconnects by itself (1 s, then
// doubling up to 10 minutes); every subscription is made again after a reconnect.
//
//   DefaultClient client(logger, "crvhdl", user, password, {"tcp://127.0.0.1:1883"});
//   if (Status s = client.Connect(); !s.ok()) ...
//   client.SubscribeDownlink([&](DefaultClient&, std::string_view app, std::string_view dev,
//                                const DownlinkMessage& msg) { ... }).Wait();
//   client.PublishUplink(up).OnComplete([](const Status& s) { ... });
//
// Message callbacks run on paho's one callback thread, one at a time in arrival order; they
// must not call Connect or Disconnect.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/app_messages.h"
#include "log/log.h"
#include "mqtt/tokens.h"
#include "utils/errors/result.h"

namespace mqtt {
class async_client;
class connect_options;
class message;
}  // namespace mqtt

namespace crv::mqtt {

class DefaultClient;

using UplinkHandler =
    std::function<void(DefaultClient&, std::string_view app_id, std::string_view dev_id,
                       const core::types::UplinkMessage&)>;
using DownlinkHandler =
    std::function<void(DefaultClient&, std::string_view app_id, std::string_view dev_id,
                       const core::types::DownlinkMessage&)>;
using ActivationHandler =
    std::function<void(DefaultClient&, std::string_view app_id, std::string_view dev_id,
                       const core::types::Activation&)>;
using DeviceEventHandler =
    std::function<void(DefaultClient&, std::string_view app_id, std::string_view dev_id,
                       std::string_view event, std::string_view payload)>;
using AppEventHandler = std::function<void(DefaultClient&, std::string_view app_id,
                                           std::string_view event, std::string_view payload)>;

// Publications handed to paho and not yet written to the connection, at most: a burst waits in
// paho's queue (about 1 KB each) instead of failing.
inline constexpr int kMaxBufferedMessages = 10'000;

struct Options {
  int publish_qos = 0;
  int subscribe_qos = 0;
  int connect_retries = 10;
  std::chrono::milliseconds connect_retry_delay{1000};
};

class DefaultClient {
 public:
  // Not connected yet. id is the prefix of the client identifier, which gets "-" and 16 random
  // characters so that every process start has its own; brokers are "tcp://host:port". A null
  // logger is the process's default one.
  DefaultClient(log::InterfacePtr logger, std::string id, std::string username,
                std::string password, std::vector<std::string> brokers, Options options = {});
  ~DefaultClient();
  DefaultClient(const DefaultClient&) = delete;
  DefaultClient& operator=(const DefaultClient&) = delete;

  // Succeeds at once when connected; otherwise up to connect_retries attempts, connect_retry_delay
  // apart, then "Could not connect to MQTT Broker (...)".
  Status Connect();
  void Disconnect();
  bool IsConnected() const;

  const std::string& client_id() const { return client_id_; }

  Token PublishUplink(const core::types::UplinkMessage& msg);
  // The JSON of msg written once by the caller (for several sinks); published as it stands.
  Token PublishUplinkJSON(std::string_view app_id, std::string_view dev_id, std::string_view json);
  // One message per flattened field (fields.h) on <app>/devices/<dev>/up/<name>; the token
  // finishes when all have, with the last error.
  Token PublishUplinkFields(std::string_view app_id, std::string_view dev_id,
                            const core::types::PayloadFields& fields);
  // Without "app_id" and "dev_id": the topic names them.
  Token PublishDownlink(const core::types::DownlinkMessage& msg);
  Token PublishDeviceEvent(std::string_view app_id, std::string_view dev_id, std::string_view event,
                           const core::types::EventData& data);
  Token PublishAppEvent(std::string_view app_id, std::string_view event,
                        const core::types::EventData& data);
  Token PublishActivation(const core::types::Activation& act);

  // Empty IDs subscribe to every application or device.
  Token SubscribeDeviceUplink(std::string_view app_id, std::string_view dev_id, UplinkHandler h);
  Token SubscribeAppUplink(std::string_view app_id, UplinkHandler h);
  Token SubscribeUplink(UplinkHandler h);
  Token SubscribeDeviceDownlink(std::string_view app_id, std::string_view dev_id,
                                DownlinkHandler h);
  Token SubscribeAppDownlink(std::string_view app_id, DownlinkHandler h);
  Token SubscribeDownlink(DownlinkHandler h);
  Token SubscribeDeviceEvents(std::string_view app_id, std::string_view dev_id,
                              std::string_view event, DeviceEventHandler h);
  Token SubscribeAppEvents(std::string_view app_id, std::string_view event, AppEventHandler h);
  Token SubscribeDeviceActivations(std::string_view app_id, std::string_view dev_id,
                                   ActivationHandler h);
  Token SubscribeAppActivations(std::string_view app_id, ActivationHandler h);
  Token SubscribeActivations(ActivationHandler h);

  Token UnsubscribeDeviceUplink(std::string_view app_id, std::string_view dev_id);
  Token UnsubscribeAppUplink(std::string_view app_id);
  Token UnsubscribeUplink();
  Token UnsubscribeDeviceDownlink(std::string_view app_id, std::string_view dev_id);
  Token UnsubscribeAppDownlink(std::string_view app_id);
  Token UnsubscribeDownlink();
  Token UnsubscribeDeviceEvents(std::string_view app_id, std::string_view dev_id,
                                std::string_view event);
  Token UnsubscribeAppEvents(std::string_view app_id, std::string_view event);
  Token UnsubscribeDeviceActivations(std::string_view app_id, std::string_view dev_id);
  Token UnsubscribeAppActivations(std::string_view app_id);
  Token UnsubscribeActivations();

 private:
  using MessageHandler = std::function<void(std::string_view topic, std::string_view payload)>;
  struct Listener;

  Token Publish(const std::string& topic, std::string_view payload);
  Token Subscribe(const std::string& topic, MessageHandler h);
  Token Unsubscribe(const std::string& topic);
  Token SubscribeTo(const std::string& topic);
  // Paho's action listener for one operation: finishes the token and forgets itself.
  Token Track(std::shared_ptr<Listener>& out);
  void OnConnected();
  void OnConnectionLost(const std::string& cause);
  void OnMessage(const ::mqtt::message& msg);

  MessageHandler UplinkWrapper(UplinkHandler h);
  MessageHandler DownlinkWrapper(DownlinkHandler h);
  MessageHandler DeviceEventWrapper(DeviceEventHandler h);
  MessageHandler AppEventWrapper(AppEventHandler h);
  DeviceEventHandler ActivationWrapper(ActivationHandler h);

  log::InterfacePtr log_;
  const Options options_;
  const std::string client_id_;
  const std::vector<std::string> brokers_;
  std::unique_ptr<::mqtt::connect_options> connect_options_;

  std::mutex mu_;  // subscriptions_, reconnecting_, listeners_
  std::map<std::string, MessageHandler, std::less<>> subscriptions_;
  bool reconnecting_ = false;
  std::map<Listener*, std::shared_ptr<Listener>> listeners_;

  // Last: its callback thread ends before the members it calls into go.
  std::unique_ptr<::mqtt::async_client> mqtt_;
};

}  // namespace crv::mqtt
