#pragma once

// What the handler's fan-out hands each integration (MQTT, AMQP): an uplink with its JSON,
// written once and shared by every sink, or a device event. Records are not changed once handed
// over, so sinks read them from their own threads at once.

#include <memory>
#include <string>

#include "core/types/app_messages.h"

namespace crv::core::types {

struct Publication {
  std::shared_ptr<const UplinkMessage> uplink;
  std::shared_ptr<const std::string> json;  // of uplink; written by the sink when null
  std::shared_ptr<const DeviceEvent> event;
};

// A sink of the fan-out: a bounded queue in front of one integration's publisher.
class PublicationSink {
 public:
  virtual ~PublicationSink() = default;
  // Waits while the sink's queue is full: nothing is dropped unseen.
  virtual void Put(Publication p) = 0;

  void Uplink(std::shared_ptr<const UplinkMessage> msg, std::shared_ptr<const std::string> json) {
    Put(Publication{std::move(msg), std::move(json), nullptr});
  }
  void Event(std::shared_ptr<const DeviceEvent> event) {
    Put(Publication{nullptr, nullptr, std::move(event)});
  }
};

}  // namespace crv::core::types
