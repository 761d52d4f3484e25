#pragma once

// What the handler's fan-out hands each integration (MQTT, AMQP): an uplink or a device event.
// Records are not changed once handed over, so a publication may still read them after Publish
// returned.

#include <memory>
#include <string>

#include "core/types/app_messages.h"

namespace crv::core::types {

struct Publication {
  std::shared_ptr<const UplinkMessage> uplink;
  std::shared_ptr<const DeviceEvent> event;
};

// One integration's publisher, driven by one thread of the fan-out's: Publish hands the record to
// the integration's client on the caller's thread and does not wait for the result, except where
// the publisher bounds its publications in flight.
class PublicationSink {
 public:
  virtual ~PublicationSink() = default;
  virtual void Publish(const Publication& p) = 0;

  void Uplink(std::shared_ptr<const UplinkMessage> msg) {
    Publish(Publication{std::move(msg), nullptr});
  }
  void Event(std::shared_ptr<const DeviceEvent> event) {
    Publish(Publication{nullptr, std::move(event)});
  }
};

}  // namespace crv::core::types
