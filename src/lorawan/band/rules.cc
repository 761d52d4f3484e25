/*
 * Maps an uplink to its RX1 channel, frequency and data rate, and converts between enabled
 * channels and LinkADRReq channel masks. The band tables select these functions through BandRules,
 * so each keeps no state and takes what it needs from its arguments. The two mask functions are
 * counterparts and rely on narrow channels being numbered 0 to 63 and wide ones from 64.
 */
#include "lorawan/band/rules.h"

#include <algorithm>

namespace crv::lorawan::band {

int RX1ChannelIdentity(int uplink_channel) { return uplink_channel; }
int RX1ChannelMod8(int uplink_channel) { return uplink_channel % 8; }
int RX1ChannelMod48(int uplink_channel) { return uplink_channel % 48; }

Result<std::int64_t> RX1FrequencyOfUplink(const Band&, std::int64_t uplink_frequency) {
  return uplink_frequency;
}

Result<std::int64_t> RX1FrequencyOfDownlinkChannel(const Band& b, std::int64_t uplink_frequency) {
  // Goes from frequency to uplink number to downlink number; a failed lookup in either step is
  // returned to the caller.
  CRV_ASSIGN_OR_RETURN(int up, b.GetUplinkChannelNumber(uplink_frequency));
  CRV_ASSIGN_OR_RETURN(int down, b.GetRX1Channel(up));
  if (down < 0 || static_cast<std::size_t>(down) >= b.DownlinkChannels.size()) {
    return ErrChannelDoesNotExist();
  }
  return b.DownlinkChannels[static_cast<std::size_t>(down)].Frequency;
}

Result<int> RX1DataRateAS923(const Band& b, int data_rate, int rx1_dr_offset) {
  // Also keeps the index into kEffective within its eight entries.
  if (rx1_dr_offset < 0 || rx1_dr_offset > 7) {
    return utils::errors::Errorf("lorawan/band: invalid RX1 data-rate offset: {}", rx1_dr_offset);
  }
  if (data_rate < 0 || data_rate > 7) {
    return utils::errors::Errorf("lorawan/band: invalid uplink data-rate: {}", data_rate);
  }
  // Offsets 6 and 7 raise the data rate.
  static constexpr int kEffective[8] = {0, 1, 2, 3, 4, 5, -1, -2};
  const int min_dr = b.DwellTime == DwellTime::Limit400ms ? 2 : 0;
  const int max_dr = 5;
  // DR3 with offset 7 gives 3 + 2 = 5. DR2 with offset 5 gives -3, raised to 0, or to 2 under the
  // 400 ms limit.
  return std::min(std::max(data_rate - kEffective[rx1_dr_offset], min_dr), max_dr);
}

std::vector<LinkADRReqPayload> LinkADRReqPayloadsForEnabledChannels(const Band& b,
                                                                    std::span<const int>) {
  std::vector<int> enabled = b.GetEnabledUplinkChannels();
  // Sorting keeps each block of 16 together, so comparing with last is enough to emit one payload
  // per block.
  std::sort(enabled.begin(), enabled.end());
  std::vector<LinkADRReqPayload> out(1);
  // ChMaskCntl 7 switches all narrow channels off and sets the wide ones, so it must come first;
  // later payloads turn narrow blocks back on. Channels 0 to 7 plus 64 give two payloads.
  out[0].Redundancy.ChMaskCntl = 7;
  int last = -1;
  for (int c : enabled) {
    if (c >= 64) {
      out[0].ChMask[static_cast<std::size_t>(c % 16)] = true;
      continue;
    }
    const int block = c / 16;
    if (block == last) continue;
    LinkADRReqPayload p;
    p.Redundancy.ChMaskCntl = static_cast<std::uint8_t>(block);
    for (int e : enabled) {
      if (e >= block * 16 && e < block * 16 + 16) p.ChMask[static_cast<std::size_t>(e % 16)] = true;
    }
    out.push_back(p);
    last = block;
  }
  return out;
}

Result<std::vector<int>> EnabledChannelsForLinkADRReqPayloads(
    const Band& b, std::span<const int> channels, std::span<const LinkADRReqPayload> payloads) {
  const std::size_t n = b.UplinkChannels.size();
  std::vector<bool> mask(n, false);
  for (int c : channels) {
    // Channel numbers outside the band are dropped silently.
    if (c >= 0 && static_cast<std::size_t>(c) < n) mask[static_cast<std::size_t>(c)] = true;
  }
  // Payloads apply in order, so a later one overrides an earlier one.
  for (const LinkADRReqPayload& p : payloads) {
    const std::size_t cntl = p.Redundancy.ChMaskCntl;
    if (cntl == 6 || cntl == 7) {
      for (std::size_t i = 0; i < 64 && i < n; ++i) mask[i] = cntl == 6;
      for (std::size_t i = 0; i < 8 && 64 + i < n; ++i) mask[64 + i] = p.ChMask[i];
      continue;
    }
    // Block 4 starts at channel 64; with 72 channels, a set bit 8 would mean channel 72 and fails,
    // while clear bits past the end are ignored.
    for (std::size_t i = 0; i < 16; ++i) {
      const std::size_t k = cntl * 16 + i;
      if (k < n) {
        mask[k] = p.ChMask[i];
      } else if (p.ChMask[i]) {
        return ErrChannelDoesNotExist();
      }
    }
  }
  std::vector<int> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

}  // namespace crv::lorawan::band
