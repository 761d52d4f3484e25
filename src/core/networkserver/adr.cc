/*
 * Turns what a device's uplinks show about its link into LinkADRReq commands in a downlink.
 * HandleUplinkADR records the uplink's SNR, asks the plan's rule for a rate and power, stores them
 * in dev.adr and sets send_req. It then calls SetADR at once on the response template or leaves
 * the request due for a later downlink. SetADR reads dev.adr, so the wanted values must be there
 * before it runs; the free functions give it masks, power indexes and sizes.
 */
#include "core/networkserver/adr.h"

#include <algorithm>
#include <string_view>

#include "api/logfields/logfields.h"
#include "api/trace/trace.h"
#include "core/networkserver/frame_access.h"
#include "core/networkserver/networkserver.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {

namespace codec = ::crv::lorawan;
namespace errors = utils::errors;
using lorawan_api::MACCommand;

namespace {

constexpr std::uint32_t kLinkADRCID = 3;

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Mask of the first n uplink channels whose data rates include dr.
codec::ChMask ChannelsWithRate(const band::FrequencyPlan& plan, std::size_t n, int dr) {
  // Flags past n or past the plan's list stay clear, and n must not exceed the mask's 16 flags.
  // AS_923 at rate 5 with n = 7 yields flags 0 and 1.
  codec::ChMask mask;
  for (std::size_t c = 0; c < n && c < plan.UplinkChannels.size(); ++c) {
    const std::vector<int>& rates = plan.UplinkChannels[c].DataRates;
    mask[c] = std::find(rates.begin(), rates.end(), dr) != rates.end();
  }
  return mask;
}

// The LoRa data-rate text of the uplink, empty when it has none (FSK, no LoRaWAN metadata).
std::string_view UplinkDataRate(const broker::DeduplicatedUplinkMessage& msg) {
  const lorawan_api::Metadata* md = msg.ProtocolMetadata.GetLoRaWAN();
  if (md == nullptr || md->Modulation != lorawan_api::Modulation::LORA) return {};
  return md->DataRate;
}

}  // namespace

std::size_t FOptsSize(std::span<const MACCommand> commands) {
  std::size_t n = 0;
  for (const MACCommand& c : commands) n += 1 + c.Payload.size();
  return n;
}

std::vector<codec::LinkADRReqPayload> ADRReqPayloads(const device::Device& dev,
                                                     const band::FrequencyPlan& plan, int dr,
                                                     int tx) {
  namespace names = codec::band;
  const std::string_view name = dev.adr.band;
  const auto nb_rep = static_cast<std::uint8_t>(dev.adr.nb_trans);
  std::vector<codec::LinkADRReqPayload> out;
  auto one = [&](int power, const codec::ChMask& mask) {
    codec::LinkADRReqPayload p;
    p.DataRate = static_cast<std::uint8_t>(dr);
    p.TXPower = static_cast<std::uint8_t>(power);
    p.ChMask = mask;
    p.Redundancy = {.ChMaskCntl = 0, .NbRep = nb_rep};
    out.push_back(p);
  };
  if (IsOneOf(name, {names::kEU863870, names::kEU433, names::kKR920923, names::kIN865867})) {
    codec::ChMask mask;
    int power = tx;
    // After a failed request the mask falls back to the three default channels of these plans,
    // since a device may reject a mask that names a channel it does not know.
    if (dev.adr.failed > 0) {
      mask[0] = mask[1] = mask[2] = true;
      // These are list indexes, where a higher number means less power, so the minimum raises the
      // power: index 7 becomes 5.
      if (name == names::kEU863870) power = std::min(power, 5);
    } else {
      mask = ChannelsWithRate(plan, 8, dr);
    }
    one(power, mask);
  } else if (IsOneOf(name, {names::kAS923, "AS_920_923", "AS_923_925", names::kRU864870})) {
    codec::ChMask mask;
    if (dev.adr.failed > 0) {
      mask[0] = mask[1] = true;
    } else {
      mask = ChannelsWithRate(plan, 7, dr);
    }
    one(tx, mask);
  } else if (IsOneOf(name, {names::kUS902928, names::kAU915928})) {
    const std::vector<int> enabled = plan.GetEnabledUplinkChannels();
    // Must come first: ChMaskCntl 7 switches the 125 kHz channels off and applies its mask to the
    // 500 kHz ones, and the payloads after it switch blocks back on. Sent last, it would undo
    // them.
    codec::LinkADRReqPayload wide;
    wide.DataRate = name == names::kUS902928 ? 4 : 6;
    wide.TXPower = 0;
    wide.Redundancy = {.ChMaskCntl = 7, .NbRep = nb_rep};
    for (int c : enabled) {
      if (c >= 64 && c < 80) wide.ChMask[static_cast<std::size_t>(c - 64)] = true;
    }
    out.push_back(wide);
    for (int block = 0; block < 4; ++block) {
      codec::ChMask mask;
      bool any = false;
      for (int c : enabled) {
        // Channel 8 is flag 8 of block 0, channel 20 would be flag 4 of block 1. A block with no
        // enabled channel needs no payload, being off already.
        if (c / 16 == block && c < 64) any = mask[static_cast<std::size_t>(c % 16)] = true;
      }
      if (!any) continue;
      codec::LinkADRReqPayload p;
      p.DataRate = static_cast<std::uint8_t>(dr);
      p.TXPower = static_cast<std::uint8_t>(tx);
      p.ChMask = mask;
      p.Redundancy = {.ChMaskCntl = static_cast<std::uint8_t>(block), .NbRep = nb_rep};
      out.push_back(p);
    }
  }
  return out;
}

int TxPowerIndexAtLeast(const band::FrequencyPlan& plan, int power) {
  int best = -1;
  for (std::size_t i = 0; i < plan.TXPower.size(); ++i) {
    const int p = plan.TXPower[i];
    // The list need not be sorted. For a target of 12 with 14 and 10 in the list, 10 is too low
    // and 14 is taken; of equal powers the first stays.
    if (p >= power && (best < 0 || p < plan.TXPower[static_cast<std::size_t>(best)])) {
      best = static_cast<int>(i);
    }
  }
  if (best >= 0 || plan.TXPower.empty()) return best;
  // Nothing reaches the target: the strongest the plan allows.
  best = 0;
  for (std::size_t i = 1; i < plan.TXPower.size(); ++i) {
    if (plan.TXPower[i] > plan.TXPower[static_cast<std::size_t>(best)]) best = static_cast<int>(i);
  }
  return best;
}

float BestSNR(std::vector<api::gateway::RxMetadata>& receptions) {
  if (receptions.empty()) return 0;
  // HandleUplinkADR passes the message's own GatewayMetadata, so the message keeps this order
  // afterwards.
  std::sort(receptions.begin(), receptions.end(),
            [](const auto& a, const auto& b) { return a.SNR < b.SNR; });
  return receptions.back().SNR;
}

float MaxSNR(std::span<const device::Frame> frames) {
  if (frames.empty()) return 0;
  // Starts from a real frame and not from 0, because SNR can be negative: -4, -1 and -9 must give
  // -1.
  float best = frames.front().snr;
  for (const device::Frame& f : frames) best = std::max(best, f.snr);
  return best;
}

// An ok Status does not prove that a request was written: nothing due, an empty rate, no payloads
// or a full header also return ok and leave frame and device state as they were. On success
// send_req stays set, so a later downlink can repeat the request.
Status NetworkServer::SetADR(lorawan_api::MACPayload& frame, device::Device& dev) const {
  device::ADRSettings& adr = dev.adr;
  if (!adr.send_req) return {};
  if (adr.failed > 10) {
    adr.send_req = false;
    adr.expect_res = false;
    return errors::New("too many failed ADR requests");
  }
  if (adr.data_rate.empty()) {
    Log().Debug("Empty ADR DataRate", {{"DevEUI", dev.dev_eui.String()}});
    return {};
  }
  CRV_ASSIGN_OR_RETURN(band::FrequencyPlan plan, Plan(adr.band));
  CRV_ASSIGN_OR_RETURN(int dr, plan.GetDataRateIndexFor(adr.data_rate));
  const int tx = TxPowerIndexAtLeast(plan, adr.tx_power);
  // A missing power index is passed as 0 only to keep the cast to an unsigned byte in range; the
  // check below discards those payloads.
  std::vector<codec::LinkADRReqPayload> payloads = ADRReqPayloads(dev, plan, dr, tx < 0 ? 0 : tx);
  if (payloads.empty() || tx < 0) {
    Log().Debug("No ADR payloads", {{"DevEUI", dev.dev_eui.String()}});
    return {};
  }

  std::vector<MACCommand>& fopts = frame.FHDR.FOpts;
  // LinkADRReq commands already in the frame are not counted, because they are erased below;
  // counting them could refuse an update that fits.
  const std::size_t kept = FOptsSize(fopts) - [&] {
    std::size_t n = 0;
    for (const MACCommand& c : fopts) n += c.CID == kLinkADRCID ? 1 + c.Payload.size() : 0;
    return n;
  }();
  // Tested before anything changes. With 6 bytes kept, one payload of 1 + 4 bytes gives 11 and
  // fits, while two give 16 and do not.
  if (kept + payloads.size() * (1 + codec::LinkADRReqPayload::kSize) > kMaxFOptsSize) {
    // No room in this frame: the request stays due for the next one.
    Log().Debug("No room for ADR Request in Downlink", {{"DevEUI", dev.dev_eui.String()}});
    return {};
  }

  adr.sent_initial = true;
  adr.expect_res = true;
  // What the device is asked for, which may be above the rule's target.
  adr.tx_power = plan.TXPower[static_cast<std::size_t>(payloads.back().TXPower)];
  frame.FHDR.FCtrl.ADR = true;
  const std::size_t before = fopts.size();
  // Without this an older request would stay beside the new one. The new commands keep the order
  // of ADRReqPayloads, on which the masks depend.
  std::erase_if(fopts, [](const MACCommand& c) { return c.CID == kLinkADRCID; });
  const bool replaced = fopts.size() != before;
  for (const codec::LinkADRReqPayload& p : payloads) {
    MACCommand c;
    c.CID = kLinkADRCID;
    auto bytes = p.MarshalBinary();
    if (bytes.ok()) c.Payload = std::move(*bytes);
    fopts.push_back(std::move(c));
  }
  if (replaced) {
    Log().Debug("Updating ADR Request in Downlink", {{"DevEUI", dev.dev_eui.String()}});
  } else {
    Log().Info("Sending ADR Request in Downlink", {{"DevEUI", dev.dev_eui.String()},
                                                   {"DataRate", adr.data_rate},
                                                   {"TxPower", adr.tx_power},
                                                   {"NbTrans", adr.nb_trans}});
  }
  return {};
}

Status NetworkServer::HandleUplinkADR(broker::DeduplicatedUplinkMessage& msg, device::Device& dev,
                                      broker::DownlinkMessage& tmpl, device::FrameHistory& frames) {
  device::ADRSettings& adr = dev.adr;
  const lorawan_api::MACPayload& up = *MutableMACPayload(msg.Message.get());
  const lorawan_api::FCtrl& fctrl = up.FHDR.FCtrl;
  if (!fctrl.ADR) {
    CRV_RETURN_IF_ERROR(frames.Clear());
    // Zero power and repetitions mean unset: the next ADR uplink starts again from the plan's
    // default power and 1. Band and margin stay.
    adr.sent_initial = adr.confirmed_initial = adr.send_req = false;
    adr.data_rate.clear();
    adr.tx_power = 0;
    adr.nb_trans = 0;
    return {};
  }
  // The rule works on a LoRa data-rate text: an FSK uplink has none and is carried without ADR.
  const std::string_view data_rate = UplinkDataRate(msg);
  if (data_rate.empty()) return {};

  auto history =
      frames.PushAndGet({.f_cnt = up.FHDR.FCnt,
                         .snr = BestSNR(msg.GatewayMetadata),
                         .gateway_count = static_cast<std::uint32_t>(msg.GatewayMetadata.size())});
  // A failed push does not stop the uplink: with no recent frames, MaxSNR gives 0 and the wider
  // margin applies.
  if (!history.ok()) {
    Log().Error("Could not push frame for device",
                {{"DevEUI", dev.dev_eui.String()}, {"error", history.error().message()}});
  }
  if (adr.band.empty()) {
    adr.band = lorawan_api::String(msg.ProtocolMetadata.GetLoRaWAN()->FrequencyPlan);
  }
  if (adr.margin == 0) adr.margin = kDefaultADRMargin;
  CRV_ASSIGN_OR_RETURN(band::FrequencyPlan plan, Plan(adr.band));
  // The uplink shows the rate the device really used, so the rule starts there. It does not show
  // the power, so the last stored one is kept.
  adr.data_rate = std::string(data_rate);
  if (adr.tx_power == 0) adr.tx_power = plan.DefaultTXPower;
  if (adr.nb_trans == 0) adr.nb_trans = 1;
  // Each LoRa uplink with the ADR bit decides anew; an older request stays due only if a reason
  // below sets it again.
  adr.send_req = false;

  std::span<const device::Frame> recent;
  if (history.ok()) {
    recent = std::span<const device::Frame>(*history);
    if (recent.size() > device::kMaxFrames) recent = recent.first(device::kMaxFrames);
  }
  float margin = static_cast<float>(adr.margin);
  if (recent.size() < device::kMaxFrames) margin += 2.5f;
  if (!plan.ADR) {
    Log().Debugf("ADR not available in {}", adr.band);
    return {};
  }
  const band::ADRResult want =
      plan.ADRSettings(adr.data_rate, adr.tx_power, MaxSNR(recent), margin);
  if (want.error) return want.error;

  bool now = false;
  const char* reason = nullptr;
  // The first match wins: an unconfirmed US or AU device gets its channel mask even if it also
  // sets ADRAckReq, and then without the Ack below. Neither of these two cases needs a change of
  // rate or power.
  if (!adr.confirmed_initial &&
      IsOneOf(adr.band, {codec::band::kUS902928, codec::band::kAU915928})) {
    reason = "initial";
    now = true;
  } else if (fctrl.ADRAckReq) {
    reason = "adr-ack-req";
    now = true;
    MutableMACPayload(tmpl.Message.get())->FHDR.FCtrl.Ack = true;
  } else if (want.DataRate != adr.data_rate || want.TXPower != adr.tx_power) {
    reason = "optimize";
    auto idx = plan.GetDataRateIndexFor(adr.data_rate);
    // From index 0 the request goes out at once; from other rates it waits for a later downlink
    // unless forced. adr.data_rate must still hold the uplink's rate here, so the wanted one is
    // stored further down.
    now = (idx.ok() && *idx == 0) || force_adr_optimize_;
    Log().Debugf("Schedule ADR [optimize] {}->{}", adr.data_rate, want.DataRate);
  }
  if (reason == nullptr) return {};
  adr.send_req = true;
  msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "schedule mac command", "cmd", "link-adr",
                                    "reason", reason);
  adr.data_rate = want.DataRate;
  adr.tx_power = want.TXPower;
  adr.nb_trans = 1;
  // A template without a downlink option is dropped: the request waits for a frame that leaves.
  if (now && tmpl.DownlinkOption) {
    // A failure costs only the request: it is traced and logged, and the uplink still succeeds.
    if (Status s = SetADR(*MutableMACPayload(tmpl.Message.get()), dev); !s.ok()) {
      msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "mac error", "cmd", "link-adr",
                                        "error", s.error().message());
      Log().Warn("Could not set ADR",
                 {{"DevEUI", dev.dev_eui.String()}, {"error", s.error().message()}});
    }
  }
  return {};
}

}  // namespace crv::core::networkserver
