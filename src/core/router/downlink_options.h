#pragma once

// The ways a gateway could answer the device of an uplink or a join: an RX2 and an RX1
// transmission, each with a slot reserved in the gateway's schedule and a score (lower is
// better; 1000 or more is not offered). Brokers compare the options of every gateway that heard
// the frame and send the downlink on the best.
//
//   auto options = BuildDownlinkOptions(uplink, /*join=*/false, *gw, "router-1", plans);
//
// The identifier of an option is "<router ID>:<schedule ID>", so that the broker knows whom to
// send the downlink to and the router which slot it fills.

#include <string>
#include <string_view>
#include <vector>

#include "api/broker/broker.crv.h"
#include "api/gateway/gateway.crv.h"
#include "api/router/router.crv.h"
#include "core/band/config.h"
#include "core/router/gateway/gateway.h"

namespace crv::core::router {

// Options at or above it are not offered.
inline constexpr std::uint32_t kNoScore = 1000;

// The plan of the gateway's last status, else the one that claims the uplink's frequency.
std::string PlanName(const api::gateway::Status& status, std::uint64_t frequency);

// Empty without LoRaWAN metadata, for an unknown plan or an unreadable data rate. An RX2 data
// rate outside the plan's table gives no RX2 option, an RX1 data rate outside it no RX1 option.
std::vector<api::broker::DownlinkOption> BuildDownlinkOptions(const api::router::UplinkMessage& up,
                                                              bool join, gateway::Gateway& gw,
                                                              std::string_view router_id,
                                                              const band::Config& plans);

// Scores each option and reserves its slot; the option's Identifier becomes the schedule ID. An
// option without a usable air time gets kNoScore and no slot.
void ComputeDownlinkScores(gateway::Gateway& gw, const api::router::UplinkMessage& up,
                           std::vector<api::broker::DownlinkOption>& options);

}  // namespace crv::core::router
