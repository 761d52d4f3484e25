#pragma once

// What the network-server benchmarks send: a deduplicated ADR uplink of a device, with an answer
// template, as the broker hands it over.

#include <cstdint>

#include "api/broker/broker.crv.h"
#include "core/networkserver/device/device.h"

namespace crv::bench::ns {

api::broker::DeduplicatedUplinkMessage UplinkOf(const core::networkserver::device::Device& d);
// Sets the frame counter of an uplink made by UplinkOf.
void SetFCnt(api::broker::DeduplicatedUplinkMessage& up, std::uint32_t f_cnt);

}  // namespace crv::bench::ns
