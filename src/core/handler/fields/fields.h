#pragma once

// The uplink and downlink chains' step that applies an application's payload format: an uplink's
// bytes become its payload fields (and it takes the device's attributes), a downlink's fields
// become its bytes. The format is the application record's: "custom" runs its payload functions,
// "cayennelpp" is Cayenne LPP, anything else leaves the message as it is.
//
//   FieldProcessors fields({.applications = apps, .offer = emit, .limiter = &limiter});
//   CRV_RETURN_IF_ERROR(fields.ConvertFieldsUp(uplink, device));
//
// Both block on Redis and on the payload functions (up to their time-out each): run them on the
// worker pool only. A custom run takes one of its application's run slots first; without one the
// uplink goes on without fields ("up/errors") and the downlink fails.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/handler/application/store.h"
#include "core/handler/device/device.h"
#include "core/handler/functions/limiter.h"
#include "core/handler/payload/custom.h"
#include "core/types/app_messages.h"
#include "utils/errors/result.h"

namespace crv::core::handler::fields {

// Offers a device event to the publishers; it may drop it (and say so) when none takes it soon.
using OfferEvent = std::function<void(core::types::DeviceEvent)>;

struct Options {
  std::shared_ptr<application::Store> applications;
  OfferEvent offer;
  // Bounds the custom runs per application; none: unbounded.
  functions::RunLimiter* limiter = nullptr;
  payload::RunLimits limits = {};
};

class FieldProcessors {
 public:
  explicit FieldProcessors(Options options);

  // Sets the uplink's payload fields and copies the device's attributes into its attributes (a
  // device attribute wins). An application that cannot be read or has no known format, and a
  // failed decoding (event "up/errors"), leave the uplink without fields and are no error; a
  // validator that returns false is (invalid argument "Payload"): the uplink is dropped.
  Status ConvertFieldsUp(core::types::UplinkMessage& uplink, const device::Device& device);
  // Sets the downlink's raw payload from its fields. Fields with a raw payload too fail; no
  // fields, an application that cannot be read or one without a known format leave it as it is.
  Status ConvertFieldsDown(core::types::DownlinkMessage& downlink);

 private:
  // One of the application's run slots, held by slot; none needed without a limiter.
  Status TakeSlot(std::string_view app_id, std::optional<functions::RunLimiter::Slot>& slot) const;
  void Offer(const core::types::UplinkMessage& uplink, std::string error) const;

  Options options_;
};

}  // namespace crv::core::handler::fields
