#pragma once

// Publishes application records on the exchange: JSON bodies, content type "application/json",
// persistent, with a timestamp (an uplink's reception time, otherwise the publication's). Each
// publish is posted to the client's I/O thread; nothing is retried or buffered, so a message
// published while the connection is down is lost with an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "amqp/channel_client.h"
#include "core/types/app_messages.h"

namespace crv::amqp {

class Publisher : public ChannelClient {
 public:
  Publisher(DefaultClient& client, std::string exchange)
      : ChannelClient(client, "Publisher", std::move(exchange)) {}

  Status PublishUplink(const core::types::UplinkMessage& msg);
  Status PublishDownlink(const core::types::DownlinkMessage& msg);
  Status PublishDeviceEvent(std::string_view app_id, std::string_view dev_id,
                            std::string_view event, const core::types::EventData& data);
  Status PublishAppEvent(std::string_view app_id, std::string_view event,
                         const core::types::EventData& data);

  // Posts one message and returns at once; done runs on the I/O thread with the result and must
  // not block. body must stay valid until then.
  void PublishAsync(std::string key, std::string_view body, std::uint64_t timestamp,
                    std::function<void(const Status&)> done);

  // The forms that return at once, for a caller with several publications in flight: each done
  // runs on the I/O thread with its own result, in the order of the calls, and must not block.
  using Done = std::function<void(const Status&)>;
  void PublishUplinkAsync(const core::types::UplinkMessage& msg, Done done);
  void PublishDeviceEventAsync(std::string_view app_id, std::string_view dev_id,
                               std::string_view event, const core::types::EventData& data,
                               Done done);
  void PublishAppEventAsync(std::string_view app_id, std::string_view event,
                            const core::types::EventData& data, Done done);

  // The seconds of an uplink's metadata time (0 for none), and of now.
  static std::uint64_t UplinkTimestamp(const core::types::UplinkMessage& msg);
  static std::uint64_t Now();

 private:
  // The body lives until done has run.
  void Send(std::string key, std::shared_ptr<const std::string> body, std::uint64_t timestamp,
            Done done);
};

}  // namespace crv::amqp
