/*
 * Turns one uplink into at most two transmission offers and rates them. The plan is chosen first,
 * then RX2 and RX1 are each filled in from a common base. Scoring then writes a score and a
 * schedule ID into each option, reserving slots in the gateway's schedule as it goes, so a call
 * changes the gateway and not only its result. Options that score too high are removed last, and
 * the rest get the router's prefix.
 */
#include "core/router/downlink_options.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "api/protocol/lorawan/conversion.h"
#include "core/band/frequency_plan.h"
#include "core/router/gateway/airtime.h"
#include "core/types/data_rate.h"

namespace crv::core::router {

namespace lw = api::protocol::lorawan;
using api::broker::DownlinkOption;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kEU = "EU_863_870";

// Cut to 32 bits like the gateway's timestamp; a delay of one second becomes 1000000.
std::uint32_t Micros(nanoseconds d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The base of both options: the plan's RX2 settings. known is false when the plan's RX2 data rate
// is not in its table: the base then has no data rate.
DownlinkOption BaseOption(const std::string& gateway_id, const band::FrequencyPlan& plan,
                          bool& known) {
  DownlinkOption o;
  auto& tx = o.ProtocolConfiguration.MutableLoRaWAN();
  tx.Modulation = lw::Modulation::LORA;
  const auto dr = plan.GetDataRateAt(plan.RX2DataRate);
  known = dr.ok();
  // Without a known rate the field stays empty, and the caller must not offer this option as RX2.
  if (known) tx.DataRate = types::ConvertDataRate(*dr).data_rate.String();
  tx.CodingRate = "4/5";
  o.GatewayConfiguration.RfChain = 0;
  o.GatewayConfiguration.PolarizationInversion = true;
  o.GatewayConfiguration.Frequency = static_cast<std::uint64_t>(plan.RX2Frequency);
  o.GatewayConfiguration.Power = plan.DefaultTXPower;
  o.GatewayID = gateway_id;
  return o;
}

// RX1 follows the uplink's frequency and data rate; none when the plan has no answer for them.
std::optional<DownlinkOption> RX1Option(DownlinkOption o, const band::FrequencyPlan& plan,
                                        const api::router::UplinkMessage& up,
                                        const lw::LoRaWANDataRate& uplink_dr, bool join) {
  o.GatewayConfiguration.Timestamp =
      up.GatewayMetadata.Timestamp + Micros(join ? plan.JoinAcceptDelay1 : plan.ReceiveDelay1);
  auto& tx = o.ProtocolConfiguration.MutableLoRaWAN();
  // The pointer is not checked here: the caller has already returned for an uplink without LoRaWAN
  // metadata.
  tx.CodingRate = up.ProtocolMetadata.GetLoRaWAN()->CodingRate;
  auto freq = plan.GetRX1Frequency(static_cast<std::int64_t>(up.GatewayMetadata.Frequency));
  if (!freq.ok()) return std::nullopt;
  o.GatewayConfiguration.Frequency = static_cast<std::uint64_t>(*freq);
  auto index = plan.GetDataRate(uplink_dr.data_rate);
  if (!index.ok()) return std::nullopt;
  auto rx1_index = plan.GetRX1DataRate(*index, 0);
  if (!rx1_index.ok()) return std::nullopt;
  auto entry = plan.GetDataRateAt(*rx1_index);
  // SetDataRate replaces the base's RX2 rate, and for an FSK rate the modulation too, so it must
  // run before BitRate is read below.
  if (!entry.ok() || !lw::SetDataRate(tx, *entry).ok()) return std::nullopt;
  // An FSK rate of 50000 bits per second gives a deviation of 25000.
  o.GatewayConfiguration.FrequencyDeviation = tx.BitRate / 2;
  return o;
}

// The EU duty cycle of a sub-band; 0 outside them.
double DutyCycle(std::uint64_t f) {
  // Each range includes its lower end and excludes its upper one. Between some of them lie gaps:
  // 868.65 MHz falls into one and gives 0, while 869.525 MHz gives 0.1.
  if (f >= 863'000'000 && f < 868'000'000) return 0.01;
  if (f >= 868'000'000 && f < 868'600'000) return 0.01;
  if (f >= 868'700'000 && f < 869'200'000) return 0.001;
  if (f >= 869'400'000 && f < 869'650'000) return 0.1;
  if (f >= 869'700'000 && f < 870'000'000) return 0.01;
  return 0;
}

// A NaN sum (an RSSI that is not a number) is no option; the rest is held to the type's range.
std::uint32_t Truncate(double v) {
  // This test must come first: comparisons with NaN are false, so the value would fall through to
  // the cast, which is undefined for it.
  if (std::isnan(v)) return kNoScore;
  // A strongly positive RSSI can make the sum negative, which an unsigned type cannot hold.
  if (v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string PlanName(const api::gateway::Status& status, std::uint64_t frequency) {
  if (!status.FrequencyPlan.empty()) return status.FrequencyPlan;
  return std::string(band::Guess(frequency));
}

std::vector<DownlinkOption> BuildDownlinkOptions(const api::router::UplinkMessage& up, bool join,
                                                 gateway::Gateway& gw, std::string_view router_id,
                                                 const band::Config& plans) {
  std::vector<DownlinkOption> out;
  const auto status = gw.status().Get();
  const lw::Metadata* md = up.ProtocolMetadata.GetLoRaWAN();
  if (md == nullptr) return out;
  const std::string name = PlanName(*status, up.GatewayMetadata.Frequency);
  auto plan = band::Get(name, plans);
  if (!plan.ok()) return out;
  const bool eu = name == kEU;
  // EU joins are answered in RX2 at data rate 0, SF12BW125, whatever the plan says. It has to be
  // set before BaseOption reads the plan.
  if (join && eu) plan->RX2DataRate = 0;
  const lw::LoRaWANDataRate uplink_dr = lw::GetLoRaWANDataRate(*md);
  if (uplink_dr.error) return out;
  // An FSK uplink has no coding rate; its LoRa RX2 answer keeps the base one.
  const bool fsk = md->Modulation == lw::Modulation::FSK;
  const std::uint32_t ts = up.GatewayMetadata.Timestamp;

  out.reserve(2);
  bool rx2_known = false;
  DownlinkOption rx2 = BaseOption(gw.id(), *plan, rx2_known);
  if (rx2_known) {
    // In the EU plan this replaces the default power for RX2 only; RX1 keeps the plan's value.
    if (eu) rx2.GatewayConfiguration.Power = 27;
    rx2.GatewayConfiguration.Timestamp =
        ts + Micros(join ? plan->JoinAcceptDelay2 : plan->ReceiveDelay2);
    if (!fsk) rx2.ProtocolConfiguration.MutableLoRaWAN().CodingRate = md->CodingRate;
    out.push_back(std::move(rx2));
  }
  // RX1 starts from a fresh base, since rx2 may have been moved from. The flag is not looked at
  // again, because RX1 brings its own data rate or yields no option.
  if (auto rx1 = RX1Option(BaseOption(gw.id(), *plan, rx2_known), *plan, up, uplink_dr, join)) {
    out.push_back(std::move(*rx1));
  }

  // Scoring comes before the next two steps because it fills the Score and the Identifier that
  // they read.
  ComputeDownlinkScores(gw, up, out);
  std::erase_if(out, [](const DownlinkOption& o) { return o.Score >= kNoScore; });
  // With an empty router ID the bare schedule ID is left as the identifier.
  if (!router_id.empty()) {
    for (DownlinkOption& o : out) {
      std::string id;
      id.reserve(router_id.size() + 1 + o.Identifier.size());
      id.append(router_id).append(":").append(o.Identifier);
      o.Identifier = std::move(id);
    }
  }
  return out;
}

void ComputeDownlinkScores(gateway::Gateway& gw, const api::router::UplinkMessage& up,
                           std::vector<DownlinkOption>& options) {
  // The plan name is worked out again here, so the function can also be called on options that
  // were built elsewhere.
  const bool eu = PlanName(*gw.status().Get(), up.GatewayMetadata.Frequency) == kEU;
  const double rx = gw.utilization().Get().first;
  for (DownlinkOption& o : options) {
    const lw::TxConfiguration* tx = o.ProtocolConfiguration.GetLoRaWAN();
    if (tx == nullptr) {
      o.Score = kNoScore;
      continue;
    }
    const auto air = gateway::AirTime(64, *tx);
    // A failed computation counts as no air time and is turned away below, before a slot is
    // reserved for it.
    const nanoseconds t = air.ok() ? *air : nanoseconds(0);
    if (t.count() == 0) {
      o.Score = kNoScore;
      continue;
    }
    const double ts = static_cast<double>(t.count() / 1'000'000'000) +
                      static_cast<double>(t.count() % 1'000'000'000) / 1e9;
    // Five points per second of air time, with the cap reached at two seconds.
    const double time_score = std::min(5 * ts, 10.0);
    const float rssi_term = up.GatewayMetadata.RSSI * -0.1f;
    // An SNR below 5 costs 10 points, and an RSSI of -100 another 10. The order of arguments in
    // min matters: it returns its first argument when that is NaN, so a bad RSSI reaches Truncate
    // and is not hidden behind the 10.
    const double signal_score =
        (up.GatewayMetadata.SNR < 5 ? 10.0 : 0.0) + std::min(static_cast<double>(rssi_term), 10.0);
    const std::uint64_t f = o.GatewayConfiguration.Frequency;
    const auto [channel_rx, channel_tx] = gw.utilization().GetChannel(f);
    // Each half gives at most 10 points: the gateway's receive share reaches that at 0.4, the
    // channel's combined share at 0.1.
    double utilization_score =
        std::min(50 * rx, 20.0) / 2 + std::min(200 * (channel_rx + channel_tx), 20.0) / 2;
    if (eu) {
      const double d = DutyCycle(f);
      // A penalty of 100 becomes 1000 after the scaling below, enough to drop the option as long
      // as the other terms are not negative. It applies outside the sub-bands and where the
      // channel has sent more than its duty cycle.
      if (d == 0) utilization_score += 100;
      if (channel_tx > d) utilization_score += 100;
      // The test of d also prevents a division by zero.
      if (d > 0) utilization_score += std::min(ts / d / 100, 20.0);
    }
    // Reserves the slot and reports how many others it overlaps; the length is passed in
    // microseconds.
    const auto slot = gw.schedule().GetOption(o.GatewayConfiguration.Timestamp,
                                              static_cast<std::uint32_t>(t.count() / 1000));
    o.Identifier = slot.id;
    // Overlaps cost 10 points each up to 30, so even 99 of them leave the option on offer. A count
    // of 100 or more jumps to 100 points, which drops it.
    const double schedule_score =
        slot.conflicts >= 100 ? 100.0 : std::min(10.0 * static_cast<double>(slot.conflicts), 30.0);
    // Example: an idle gateway, 868.1 MHz, SF7BW125, RSSI -100 and SNR 7, with about 0.118 s of
    // air time. Time gives 0.59, signal 10, the 1% duty cycle 0.118 and the schedule 0; the sum of
    // 10.708 times ten is cut to 107.
    o.Score = Truncate((schedule_score + (utilization_score + (signal_score + time_score))) * 10);
  }
}

}  // namespace crv::core::router
