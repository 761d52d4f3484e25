#pragma once

// The devices whose session may have sent a frame: those of the frame's address whose counter the
// frame's can follow. The broker then checks the MIC with each one's network session key.

#include <cstdint>
#include <vector>

#include "core/networkserver/device/device.h"
#include "core/networkserver/device/store.h"
#include "utils/errors/result.h"

namespace crv::core::networkserver::device {

// Whether a frame carrying f_cnt (as received: its 16 bits) can come from the device: its counter
// check is off, or f_cnt is at least FCntUp, or the device uses 32-bit counters and f_cnt widened
// from FCntUp is at least FCntUp.
bool MayHaveSent(const Device& d, std::uint32_t f_cnt);

// The devices of the address (ListForAddress: two round trips) that hold it and MayHaveSent the
// frame, in the index's order; records that cannot be read are passed over. A store error is
// returned.
Result<std::vector<Device>> GetDevices(Store& store, const DevAddr& addr, std::uint32_t f_cnt);

}  // namespace crv::core::networkserver::device
