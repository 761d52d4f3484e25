#pragma once

// The uplink chain's first step: the broker's frame checked with the device's network session key,
// its counter tracked, its payload decrypted, and the device's current downlink acknowledged.

#include <functional>
#include <string_view>

#include "api/broker/broker.crv.h"
#include "core/handler/device/device.h"
#include "core/types/app_messages.h"
#include "utils/errors/result.h"

namespace crv::core::handler {

using EmitFunc = std::function<void(types::DeviceEvent)>;

// The attribute "warning" of every application uplink.
inline constexpr std::string_view kWarningAttribute = "warning";
inline constexpr std::string_view kShutdownNotice =
    "This network will shut down. Move your devices to another network before then.";

// Ends a chain early as a success.
const Error& ErrNotNeeded();
bool IsNotNeeded(const Status& s);

// Fills up's serial, counter, retry and confirmed flags, port and decrypted payload, and moves
// dev's FCntUp and CurrentDownlink on; "down/acks" goes to emit. A failure leaves the uplink to be
// dropped: nothing of dev is to be saved then.
Status ConvertFromLoRaWAN(api::broker::DeduplicatedUplinkMessage& msg, types::UplinkMessage& up,
                          device::Device& dev, const EmitFunc& emit);

}  // namespace crv::core::handler
