/*
 * Turns each record into a routing key, a JSON body and a timestamp, and posts the publication to
 * the client's I/O thread. The asynchronous typed forms go through Send, which keeps the body
 * alive until the callback has run. The waiting forms start a publication and block until its
 * callback reports, so calling them on the I/O thread would block the very thread that has to
 * answer.
 */
#include "amqp/publisher.h"

#include <amqp.h>

#include <chrono>
#include <future>

#include "amqp/default_client.h"
#include "amqp/reply.h"
#include "amqp/routing_keys.h"
#include "utils/errors/errors.h"

namespace crv::amqp {

namespace types = core::types;

std::uint64_t Publisher::UplinkTimestamp(const types::UplinkMessage& msg) {
  if (msg.Metadata.Time.IsZero()) return 0;
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(msg.Metadata.Time.time().time_since_epoch())
          .count();
  // A time before 1970 gives a negative count, which the unsigned conversion would turn into a
  // huge timestamp; it becomes 0 instead.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t Publisher::Now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void Publisher::PublishAsync(std::string key, std::string_view body, std::uint64_t timestamp,
                             std::function<void(const Status&)> done) {
  // Read when the call is made, not when the posted function runs. 0 means no channel, and is
  // reported through done like a missing connection.
  const std::uint16_t ch = channel();
  client_.Post([ex = exchange(), key = std::move(key), body, timestamp, ch, done = std::move(done)](
                   Connection c, std::uint64_t) {
    if (c == nullptr || ch == 0) {
      done(utils::errors::New("not connected to AMQP"));
      return;
    }
    amqp_basic_properties_t props{};
    // The library sends only those properties whose flag is set, so a new field in props needs its
    // flag here too.
    props._flags =
        AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    props.delivery_mode = 2;
    props.timestamp = timestamp;
    // Success means the message was handed to the connection, not that the broker confirmed it.
    // With mandatory and immediate at 0, a message that no queue is bound for is dropped without
    // notice.
    const int s = amqp_basic_publish(c, ch, Bytes(ex), Bytes(key), 0, 0, &props, Bytes(body));
    done(s == AMQP_STATUS_OK ? Status() : utils::errors::New(amqp_error_string2(s)));
  });
}

namespace {

// The result of an asynchronous form, waited for.
Status Await(const std::function<void(Publisher::Done)>& start) {
  // The callback refers to this local promise, which works because get() blocks until it is set.
  // start must therefore lead to exactly one call: with none this waits forever, and a second
  // set_value throws.
  std::promise<Status> result;
  auto f = result.get_future();
  start([&](const Status& s) { result.set_value(s); });
  return f.get();
}

}  // namespace

void Publisher::Send(std::string key, std::shared_ptr<const std::string> body,
                     std::uint64_t timestamp, Done done) {
  // Taken before body is moved into the callback. Moving the shared pointer leaves the string
  // where it is, so the view stays valid.
  const std::string_view view = *body;
  PublishAsync(std::move(key), view, timestamp,
               [body = std::move(body), done = std::move(done)](const Status& s) { done(s); });
}

void Publisher::PublishUplinkAsync(const types::UplinkMessage& msg, Done done) {
  Send(DeviceKey{msg.AppID, msg.DevID, kUplink, ""}.String(),
       std::make_shared<const std::string>(types::MarshalJSON(msg)), UplinkTimestamp(msg),
       std::move(done));
}

void Publisher::PublishDeviceEventAsync(std::string_view app_id, std::string_view dev_id,
                                        std::string_view event, const types::EventData& data,
                                        Done done) {
  Send(DeviceKey{std::string(app_id), std::string(dev_id), kEvents, std::string(event)}.String(),
       std::make_shared<const std::string>(types::MarshalJSON(data)), Now(), std::move(done));
}

void Publisher::PublishAppEventAsync(std::string_view app_id, std::string_view event,
                                     const types::EventData& data, Done done) {
  Send(ApplicationKey{std::string(app_id), kEvents, std::string(event)}.String(),
       std::make_shared<const std::string>(types::MarshalJSON(data)), Now(), std::move(done));
}

Status Publisher::PublishUplink(const types::UplinkMessage& msg) {
  return Await([&](Done d) { PublishUplinkAsync(msg, std::move(d)); });
}

Status Publisher::PublishDownlink(const types::DownlinkMessage& msg) {
  // A local is enough for the body, as Await does not return before the callback has run.
  const std::string body = types::MarshalJSON(msg);
  return Await([&](Done d) {
    PublishAsync(DeviceKey{msg.AppID, msg.DevID, kDownlink, ""}.String(), body, Now(),
                 std::move(d));
  });
}

Status Publisher::PublishDeviceEvent(std::string_view app_id, std::string_view dev_id,
                                     std::string_view event, const types::EventData& data) {
  return Await([&](Done d) { PublishDeviceEventAsync(app_id, dev_id, event, data, std::move(d)); });
}

Status Publisher::PublishAppEvent(std::string_view app_id, std::string_view event,
                                  const types::EventData& data) {
  return Await([&](Done d) { PublishAppEventAsync(app_id, event, data, std::move(d)); });
}

}  // namespace crv::amqp
