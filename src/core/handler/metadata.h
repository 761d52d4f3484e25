#pragma once

// The metadata of an application uplink (or activation) from what the broker sent: the time, the
// radio settings with the time on air, one gateway entry per gateway or per antenna, and the
// device's registered location. Never fails.

#include "api/broker/broker.crv.h"
#include "core/handler/device/device.h"
#include "core/types/app_messages.h"

namespace crv::core::handler {

// payload_size: of the PHY payload, for the time on air.
void ConvertMetadata(const api::broker::DeduplicatedUplinkMessage& msg, std::size_t payload_size,
                     const device::Device& dev, types::Metadata& md);

}  // namespace crv::core::handler
