#pragma once

// The RX1 and LinkADRReq rules that the bands' BandRules point at.
#include "lorawan/band/band.h"

namespace crv::lorawan::band {

int RX1ChannelIdentity(int uplink_channel);
int RX1ChannelMod8(int uplink_channel);
int RX1ChannelMod48(int uplink_channel);

Result<std::int64_t> RX1FrequencyOfUplink(const Band&, std::int64_t uplink_frequency);
// The frequency of the downlink channel that the RX1 channel rule gives for the uplink channel.
Result<std::int64_t> RX1FrequencyOfDownlinkChannel(const Band&, std::int64_t uplink_frequency);

Result<int> RX1DataRateAS923(const Band&, int data_rate, int rx1_dr_offset);

std::vector<LinkADRReqPayload> LinkADRReqPayloadsForEnabledChannels(const Band&,
                                                                    std::span<const int>);
Result<std::vector<int>> EnabledChannelsForLinkADRReqPayloads(
    const Band&, std::span<const int> channels, std::span<const LinkADRReqPayload> payloads);

}  // namespace crv::lorawan::band
