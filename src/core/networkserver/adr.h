#pragma once

// The pieces of adaptive data rate that need no server: the LinkADRReq payloads of a plan, the
// power a plan can send, the SNR figures of an uplink and the room in a frame header.

#include <cstddef>
#include <span>
#include <vector>

#include "api/gateway/gateway.crv.h"
#include "api/protocol/lorawan/lorawan.crv.h"
#include "core/band/frequency_plan.h"
#include "core/networkserver/device/device.h"
#include "core/networkserver/device/frame.h"
#include "lorawan/mac_commands.h"

namespace crv::core::networkserver {

// A frame header carries at most this many bytes of MAC commands.
inline constexpr std::size_t kMaxFOptsSize = 15;

// The bytes the commands take in a frame header: identifier and payload of each.
std::size_t FOptsSize(std::span<const api::protocol::lorawan::MACCommand> commands);

// The LinkADRReq payloads that ask the device for data-rate index dr and TX-power index tx; none
// for a plan without its own rule. Each repeats NbTrans times.
std::vector<::crv::lorawan::LinkADRReqPayload> ADRReqPayloads(const device::Device& dev,
                                                              const band::FrequencyPlan& plan,
                                                              int dr, int tx);

// The index of the lowest power of the plan's list that is at least the target (so a device is
// never asked for less than the rule wants), or the strongest when none reaches it. -1 for a plan
// without powers.
int TxPowerIndexAtLeast(const band::FrequencyPlan& plan, int power);

// The best SNR of the receptions, 0 for none. Sorts them by SNR, ascending, in place.
float BestSNR(std::vector<api::gateway::RxMetadata>& receptions);

// The highest SNR of the frames, 0 for none.
float MaxSNR(std::span<const device::Frame> frames);

// A new session's state: only the plan and the margin stay.
inline void ResetADR(device::ADRSettings& adr) { adr = {.band = adr.band, .margin = adr.margin}; }

}  // namespace crv::core::networkserver
