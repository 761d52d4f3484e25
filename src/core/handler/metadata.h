#pragma once

// The metadata of an application uplink (or activation) from what the broker sent: the time, the
// radio settings with the time on air, one gateway entry per gateway or per antenna, and the
// device's registered location. Never fails.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "api/broker/broker.crv.h"
#include "api/protocol/lorawan/lorawan.crv.h"
#include "core/handler/device/device.h"
#include "core/types/app_messages.h"

namespace crv::core::handler {

// payload_size: of the PHY payload, for the time on air.
void ConvertMetadata(const api::broker::DeduplicatedUplinkMessage& msg, std::size_t payload_size,
                     const device::Device& dev, types::Metadata& md);

// The time on air of a frame of payload_size bytes: LoRa by its data and coding rates, FSK by its
// bit rate. 0 when it cannot be computed (an FSK bit rate of 0 among them).
std::chrono::nanoseconds Airtime(api::protocol::lorawan::Modulation modulation,
                                 std::string_view data_rate, std::string_view coding_rate,
                                 std::uint32_t bit_rate, std::size_t payload_size);

}  // namespace crv::core::handler
