/*
 * Works out a device's next data rate and TX power from its measured SNR, and converts between
 * data rates or powers and their indexes in the plan. ADRSettings turns the spare link margin into
 * steps of 3 dB, spends them on the data rate first and then on power, and keeps the power within
 * the plan's limits. It uses the two data rate lookups to go from text to index and back.
 */
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/band/frequency_plan.h"
#include "core/types/data_rate.h"

namespace crv::core::band {

namespace {

// The lowest SNR (dB) at which a data rate still demodulates, by its exact text.
std::optional<float> DemodulationFloor(std::string_view data_rate) {
  struct Row {
    std::string_view text;
    float floor;
  };
  static constexpr Row kRows[] = {
      {"SF7BW125", -7.5f},   {"SF8BW125", -10.0f},  {"SF9BW125", -12.5f}, {"SF10BW125", -15.0f},
      {"SF11BW125", -17.5f}, {"SF12BW125", -20.0f}, {"SF7BW250", -4.5f},  {"SF8BW500", -4.0f},
  };
  for (const Row& r : kRows) {
    if (r.text == data_rate) return r.floor;
  }
  return std::nullopt;
}

// Integer division rounding up, for positive divisors and non-negative dividends.
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

const Error& ErrADRUnavailable() {
  static const Error err = utils::errors::New("ADR Unavailable");
  return err;
}

ADRResult FrequencyPlan::ADRSettings(std::string_view data_rate, int tx_power, float snr,
                                     float margin) const {
  // Failures caught before the power is worked out hand back the caller's own data rate and power,
  // so the result still holds usable settings.
  auto fail = [&](Error err) {
    return ADRResult{std::string(data_rate), tx_power, std::move(err)};
  };
  if (!ADR) return fail(ErrADRUnavailable());
  // A NaN or infinity would make the step count below undefined.
  if (!std::isfinite(snr) || !std::isfinite(margin)) {
    return fail(utils::errors::New("core/band: SNR and margin must be finite"));
  }
  if (ADR->StepTXPower <= 0) return fail(utils::errors::New("core/band: invalid TX power step"));

  // A rate without a known floor keeps a link margin of 0, so the requested margin alone decides
  // the steps.
  float link_margin = 0;
  if (auto floor = DemodulationFloor(data_rate)) link_margin = snr - *floor;
  auto idx_result = GetDataRateIndexFor(data_rate);
  if (!idx_result.ok()) return fail(idx_result.error());
  std::int64_t idx = *idx_result;

  // For SF12BW125 at SNR 5 and margin 15, the link margin is 5 + 20 = 25, and (25 - 15) / 3 is cut
  // to 3 steps.
  const float steps_f = (link_margin - margin) / 3;
  // Finite inputs can still overflow to infinity here, and the cast below needs a value that fits.
  // The negated comparison also refuses NaN.
  if (!(std::fabs(steps_f) < 2147483648.0f)) {
    return fail(utils::errors::New("core/band: ADR step count out of range"));
  }
  auto steps = static_cast<std::int64_t>(steps_f);

  // Raise the data rate first.
  if (steps > 0 && idx < ADR->MaxDataRate) {
    const std::int64_t n = std::min<std::int64_t>(steps, ADR->MaxDataRate - idx);
    idx += n;
    steps -= n;
  }

  // The steps left become TX power steps; the loops of one step each are done in one go.
  const std::int64_t step = ADR->StepTXPower;
  // Converts 3 dB steps into the plan's power steps, cut toward zero: 4 steps left with a
  // StepTXPower of 2 are 12 / 2 = 6.
  steps = static_cast<std::int64_t>(static_cast<double>(steps * 3) / static_cast<double>(step));
  std::int64_t p = tx_power;
  if (steps > 0 && p > ADR->MinTXPower) {
    // Rounding up lets the last step pass the minimum, and the clamp below brings it back: from 13
    // to a minimum of 2 in steps of 2 takes 6 steps, to 1, then 2.
    const std::int64_t n = std::min(steps, CeilDiv(p - ADR->MinTXPower, step));
    p -= n * step;
    steps -= n;
  }
  p = std::max<std::int64_t>(p, ADR->MinTXPower);
  if (steps < 0 && p < ADR->MaxTXPower) {
    const std::int64_t n = std::min(-steps, CeilDiv(ADR->MaxTXPower - p, step));
    p += n * step;
    steps += n;
  }
  p = std::min<std::int64_t>(p, ADR->MaxTXPower);
  const int power = static_cast<int>(p);

  auto text = GetDataRateStringForIndex(static_cast<int>(idx));
  // Unlike the earlier failures, this one returns the new power beside the old data rate.
  if (!text.ok()) return ADRResult{std::string(data_rate), power, text.error()};
  return ADRResult{*std::move(text), power, Error()};
}

Result<int> FrequencyPlan::GetDataRateIndexFor(std::string_view data_rate) const {
  CRV_ASSIGN_OR_RETURN(types::DataRate dr, types::ParseDataRate(data_rate));
  return GetDataRate(lorawan::band::DataRate{lorawan::band::kLoRa,
                                             static_cast<int>(dr.SpreadingFactor),
                                             static_cast<int>(dr.Bandwidth), 0});
}

Result<std::string> FrequencyPlan::GetDataRateStringForIndex(int index) const {
  CRV_ASSIGN_OR_RETURN(lorawan::band::DataRate entry, GetDataRateAt(index));
  auto converted = types::ConvertDataRate(entry);
  // An entry may exist in the plan and still have no LoRa text, such as an FSK rate, so the
  // conversion has its own error.
  if (!converted.error.ok()) return converted.error;
  return converted.data_rate.String();
}

Result<int> FrequencyPlan::GetTxPowerIndexFor(int tx_power) const {
  for (std::size_t i = 0; i < TXPower.size(); ++i) {
    if (TXPower[i] == tx_power) return static_cast<int>(i);
  }
  return utils::errors::New("core/band: the given tx-power does not exist");
}

}  // namespace crv::core::band
