#pragma once

// The uplink chain's first step: the broker's frame checked with the device's network session key,
// its counter tracked, its payload decrypted, and the device's current downlink acknowledged.

#include <functional>

#include "api/broker/broker.crv.h"
#include "core/handler/device/device.h"
#include "core/types/app_messages.h"
#include "utils/errors/result.h"

namespace crv::core::handler {

using EmitFunc = std::function<void(types::DeviceEvent)>;

// Fills up's serial, counter, retry and confirmed flags, port and decrypted payload, and moves
// dev's FCntUp and CurrentDownlink on; "down/acks" goes to emit. A failure leaves the uplink to be
// dropped: nothing of dev is to be saved then.
Status ConvertFromLoRaWAN(api::broker::DeduplicatedUplinkMessage& msg, types::UplinkMessage& up,
                          device::Device& dev, const EmitFunc& emit);

}  // namespace crv::core::handler
