#pragma once

// Consumes application records from a queue bound to the exchange, with manual acknowledgement
// and a prefetch of three. A delivery is acknowledged after its handler returns; one whose body
// does not decode, or a downlink whose routing key names no valid device or whose body names
// another one, is rejected without requeue and never reaches the handler. Handlers run on the
// consumer's own thread, one delivery at a time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "amqp/channel_client.h"
#include "core/types/app_messages.h"

namespace crv::amqp {

class Subscriber;

using UplinkHandler =
    std::function<void(Subscriber&, std::string_view app_id, std::string_view dev_id,
                       const core::types::UplinkMessage&)>;
using DownlinkHandler =
    std::function<void(Subscriber&, std::string_view app_id, std::string_view dev_id,
                       const core::types::DownlinkMessage&)>;
using DeviceEventHandler =
    std::function<void(Subscriber&, std::string_view app_id, std::string_view dev_id,
                       std::string_view event, std::string_view body)>;
using AppEventHandler = std::function<void(Subscriber&, std::string_view app_id,
                                           std::string_view event, std::string_view body)>;

class Subscriber : public ChannelClient {
 public:
  // An empty queue name lets the broker choose one.
  Subscriber(DefaultClient& client, std::string exchange, std::string queue, bool durable,
             bool auto_delete)
      : ChannelClient(client, "Subscriber", std::move(exchange)),
        queue_(std::move(queue)),
        durable_(durable),
        auto_delete_(auto_delete) {}
  ~Subscriber() override;

  // The queue's name as the broker confirms it.
  Result<std::string> QueueDeclare();
  Status QueueBind(const std::string& queue, const std::string& key);
  Status QueueUnbind(const std::string& queue, const std::string& key);

  // Empty IDs (and events) subscribe to every application, device (or event).
  Status SubscribeDeviceUplink(std::string_view app_id, std::string_view dev_id, UplinkHandler h);
  Status SubscribeAppUplink(std::string_view app_id, UplinkHandler h);
  Status SubscribeUplink(UplinkHandler h);
  Status SubscribeDeviceDownlink(std::string_view app_id, std::string_view dev_id,
                                 DownlinkHandler h);
  Status SubscribeAppDownlink(std::string_view app_id, DownlinkHandler h);
  Status SubscribeDownlink(DownlinkHandler h);
  // The handlers get the IDs and event given here, not parts of the routing key.
  Status SubscribeDeviceEvents(std::string_view app_id, std::string_view dev_id,
                               std::string_view event, DeviceEventHandler h);
  Status SubscribeAppEvents(std::string_view app_id, std::string_view event, AppEventHandler h);
  // Consumes the subscriber's own queue without declaring or binding it.
  Status ConsumeUplink(UplinkHandler h);

  const std::string& queue() const { return declared_; }

 private:
  Status Subscribe(const std::string& key, std::function<Settle(const Delivery&)> handler);
  Status Consume(const std::string& queue, std::function<Settle(const Delivery&)> handler);
  std::function<Settle(const Delivery&)> UplinkTask(UplinkHandler h);
  std::function<Settle(const Delivery&)> DownlinkTask(DownlinkHandler h);

  const std::string queue_;
  const bool durable_;
  const bool auto_delete_;
  std::string declared_;
};

}  // namespace crv::amqp
