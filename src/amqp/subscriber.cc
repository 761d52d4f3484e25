/*
 * Declares and binds queues, and turns raw deliveries into typed handler calls. Each Subscribe
 * variant builds a routing key and a task, then goes through Subscribe, which declares, binds and
 * consumes in that order. Broker calls run inside client_.Run on the channel's number, and their
 * errors come back as a Status with the queue or key in the text. A task returns kAck or kReject,
 * which settles its delivery.
 */
#include "amqp/subscriber.h"

#include <amqp.h>

#include <vector>

#include "amqp/default_client.h"
#include "amqp/reply.h"
#include "amqp/routing_keys.h"
#include "api/validation.h"
#include "utils/errors/errors.h"

namespace crv::amqp {

namespace types = core::types;
using utils::errors::Errorf;

namespace {

// The IDs of "<app>.devices.<dev>.down", each a valid ID.
bool DownlinkDevice(std::string_view key, std::string& app, std::string& dev) {
  // Splits at each dot: "app1.devices.dev1.down" gives four parts,
  // "app1.devices.dev1.events.down/sent" five. An empty key gives one empty part, so the size
  // check below has to come before the indexing.
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = key.find('.');
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  if (parts.size() != 4 || parts[1] != "devices" || parts[3] != kDownlink) return false;
  if (!api::ValidID(parts[0]) || !api::ValidID(parts[2])) return false;
  // Copied, because the parts are views into the caller's key. Both outputs stay untouched when
  // the key is refused.
  app = std::string(parts[0]);
  dev = std::string(parts[2]);
  return true;
}

}  // namespace

// Closing here, and not just in the base class, comes before this class's members are destroyed;
// the tasks hold this and pass it to their handlers.
Subscriber::~Subscriber() { (void)Close(); }

Result<std::string> Subscriber::QueueDeclare() {
  std::string name;
  const std::uint16_t ch = channel();
  Status s = client_.Run([&](Connection c) {
    // The two literal zeros are the passive and exclusive flags: a queue that does not exist is
    // created, and other connections may use it.
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(c, ch, Bytes(queue_), 0, durable_ ? 1 : 0, 0,
                                                     auto_delete_ ? 1 : 0, amqp_empty_table);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr) {
      // When the broker closes the channel, for example because the queue exists with other flags,
      // the protocol wants a close-ok in answer before the channel number can be opened again.
      if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
          r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_channel_close_ok_t close_ok{};
        amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
      }
      return Status(utils::errors::New(ReplyError(r)));
    }
    // The reply's bytes belong to the client library, so the name is copied before the connection
    // is used again.
    name = std::string(View(ok->queue));
    return Status();
  });
  if (!s.ok()) return Errorf("Failed to declare queue '{}' ({})", queue_, s.error().message());
  // Set on success alone, so after a failed declaration queue() still gives the earlier name.
  declared_ = name;
  return name;
}

Status Subscriber::QueueBind(const std::string& queue, const std::string& key) {
  const std::uint16_t ch = channel();
  Status s = client_.Run([&](Connection c) {
    // The call's own return value is not used; LastError reads the outcome from the connection, so
    // no other call may come between the two.
    amqp_queue_bind(c, ch, Bytes(queue), Bytes(exchange()), Bytes(key), amqp_empty_table);
    std::string err = LastError(c);
    return err.empty() ? Status() : Status(utils::errors::New(err));
  });
  if (!s.ok()) {
    return Errorf("Failed to bind queue {} with key {} on exchange '{}' ({})", queue, key,
                  exchange(), s.error().message());
  }
  return {};
}

Status Subscriber::QueueUnbind(const std::string& queue, const std::string& key) {
  const std::uint16_t ch = channel();
  Status s = client_.Run([&](Connection c) {
    amqp_queue_unbind(c, ch, Bytes(queue), Bytes(exchange()), Bytes(key), amqp_empty_table);
    std::string err = LastError(c);
    return err.empty() ? Status() : Status(utils::errors::New(err));
  });
  if (!s.ok()) {
    return Errorf("Failed to unbind queue {} with key {} on exchange '{}' ({})", queue, key,
                  exchange(), s.error().message());
  }
  return {};
}

Status Subscriber::Consume(const std::string& queue,
                           std::function<Settle(const Delivery&)> handler) {
  auto consumer = std::make_shared<Consumer>();
  consumer->queue = queue;
  consumer->handler = std::move(handler);
  return client_.StartConsumer(this, std::move(consumer));
}

// Binds and consumes under the name the broker returned, as queue_ may be empty. With an empty
// queue_ each call gets a new queue, and declared_ keeps the last one. A step that fails returns
// its error and does not undo the steps before it.
Status Subscriber::Subscribe(const std::string& key,
                             std::function<Settle(const Delivery&)> handler) {
  CRV_ASSIGN_OR_RETURN(std::string name, QueueDeclare());
  CRV_RETURN_IF_ERROR(QueueBind(name, key));
  return Consume(name, std::move(handler));
}

std::function<Settle(const Delivery&)> Subscriber::UplinkTask(UplinkHandler h) {
  return [this, h = std::move(h)](const Delivery& d) {
    types::UplinkMessage msg;
    if (Status s = types::UnmarshalJSON(d.body, msg); !s.ok()) {
      client_.logger()->Warnf("Could not unmarshal uplink ({})", s.error().message());
      return Settle::kReject;
    }
    // The IDs come from the decoded body; the routing key is not looked at, unlike for downlinks.
    h(*this, msg.AppID, msg.DevID, msg);
    return Settle::kAck;
  };
}

std::function<Settle(const Delivery&)> Subscriber::DownlinkTask(DownlinkHandler h) {
  return [this, h = std::move(h)](const Delivery& d) {
    const auto& log = client_.logger();
    std::string app, dev;
    // The key is checked before the body is decoded, since app and dev are needed to judge the IDs
    // in the body.
    if (!DownlinkDevice(d.routing_key, app, dev)) {
      log->Warnf("Could not take the device of downlink {} (invalid routing key)", d.routing_key);
      return Settle::kReject;
    }
    types::DownlinkMessage msg;
    if (Status s = types::UnmarshalJSON(d.body, msg); !s.ok()) {
      log->Warnf("Could not unmarshal downlink {} ({})", d.routing_key, s.error().message());
      return Settle::kReject;
    }
    // The routing key is what the broker's permissions apply to: a body may not name another
    // device.
    if ((!msg.AppID.empty() && msg.AppID != app) || (!msg.DevID.empty() && msg.DevID != dev)) {
      log->Warnf("Refused downlink {}: its body names application {} and device {}", d.routing_key,
                 msg.AppID, msg.DevID);
      return Settle::kReject;
    }
    // The body may leave out either ID. With key "app1.devices.dev1.down" a body without IDs
    // reaches the handler as app1 and dev1, while one naming dev2 was rejected above.
    msg.AppID = app;
    msg.DevID = dev;
    h(*this, app, dev, msg);
    return Settle::kAck;
  };
}

Status Subscriber::SubscribeDeviceUplink(std::string_view app, std::string_view dev,
                                         UplinkHandler h) {
  return Subscribe(DeviceKey{std::string(app), std::string(dev), kUplink, ""}.String(),
                   UplinkTask(std::move(h)));
}
// The empty device ID becomes the wildcard: "app1" subscribes to "app1.devices.*.up".
Status Subscriber::SubscribeAppUplink(std::string_view app, UplinkHandler h) {
  return SubscribeDeviceUplink(app, "", std::move(h));
}
Status Subscriber::SubscribeUplink(UplinkHandler h) {
  return SubscribeDeviceUplink("", "", std::move(h));
}
Status Subscriber::SubscribeDeviceDownlink(std::string_view app, std::string_view dev,
                                           DownlinkHandler h) {
  return Subscribe(DeviceKey{std::string(app), std::string(dev), kDownlink, ""}.String(),
                   DownlinkTask(std::move(h)));
}
Status Subscriber::SubscribeAppDownlink(std::string_view app, DownlinkHandler h) {
  return SubscribeDeviceDownlink(app, "", std::move(h));
}
Status Subscriber::SubscribeDownlink(DownlinkHandler h) {
  return SubscribeDeviceDownlink("", "", std::move(h));
}
Status Subscriber::SubscribeDeviceEvents(std::string_view app, std::string_view dev,
                                         std::string_view event, DeviceEventHandler h) {
  // The views are copied into the task because it runs after this call has returned. A
  // subscription with an empty event therefore hands its handler an empty event, whichever one was
  // delivered. The body is passed on undecoded, so this task rejects nothing.
  return Subscribe(
      DeviceKey{std::string(app), std::string(dev), kEvents, std::string(event)}.String(),
      [this, h = std::move(h), a = std::string(app), v = std::string(dev),
       e = std::string(event)](const Delivery& d) {
        h(*this, a, v, e, d.body);
        return Settle::kAck;
      });
}
Status Subscriber::SubscribeAppEvents(std::string_view app, std::string_view event,
                                      AppEventHandler h) {
  // Application events have no device part: "app1" and "create" give "app1.events.create", which a
  // device event subscription does not match.
  return Subscribe(
      ApplicationKey{std::string(app), kEvents, std::string(event)}.String(),
      [this, h = std::move(h), a = std::string(app), e = std::string(event)](const Delivery& d) {
        h(*this, a, e, d.body);
        return Settle::kAck;
      });
}
Status Subscriber::ConsumeUplink(UplinkHandler h) {
  // Prefers the name from an earlier QueueDeclare, which is the only usable one when the broker
  // chose it; otherwise the configured queue must already exist.
  return Consume(declared_.empty() ? queue_ : declared_, UplinkTask(std::move(h)));
}

}  // namespace crv::amqp
