#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/band/config.h"
#include "core/band/frequency_plan_enum.h"
#include "lorawan/band/band.h"
#include "lorawan/join.h"
#include "utils/errors/result.h"

namespace crv::core::band {

// The limits of adaptive data rate of a plan.
struct ADRConfig {
  int MinDataRate = 0;
  int MaxDataRate = 0;
  int MinTXPower = 0;
  int MaxTXPower = 0;
  int StepTXPower = 0;

  friend bool operator==(const ADRConfig&, const ADRConfig&) = default;
};

// What ADRSettings asks of a device. On error DataRate is the given data rate.
struct ADRResult {
  std::string DataRate;
  int TXPower = 0;
  Error error;
};

// A band with the network's own channels, CFList and ADR limits. Copies share the channel lists;
// everything else is the copy's own.
struct FrequencyPlan : lorawan::band::Band {
  std::optional<ADRConfig> ADR;
  std::optional<::crv::lorawan::CFList> CFList;

  // The data rate and TX power to ask of a device, from the best SNR of its recent uplinks and
  // its margin (dB).
  ADRResult ADRSettings(std::string_view data_rate, int tx_power, float snr, float margin) const;
  Result<int> GetDataRateIndexFor(std::string_view data_rate) const;
  Result<std::string> GetDataRateStringForIndex(int index) const;
  Result<int> GetTxPowerIndexFor(int tx_power) const;
};

// "ADR Unavailable".
const Error& ErrADRUnavailable();

// Builds the plan of that name from the settings, without the process tables. Unknown names:
// an invalid argument "Frequency Band" with the reason "unknown".
Result<FrequencyPlan> Build(std::string_view name, const Config& config);

// Settings that leave a plan other than an operator would expect (an RX2 data rate the plan does
// not have, a sub-band that enables no regular channel group). The plans are built as configured.
std::vector<Error> CheckSettings(const Config& config);

// The plans and the frequency table built once from the settings.
class Tables {
 public:
  explicit Tables(const Config& config);

  // A copy of the stored plan; an error for unknown names.
  Result<FrequencyPlan> Get(std::string_view name) const;
  // The plan name that claims the frequency, or the empty text.
  std::string_view Guess(std::uint64_t frequency) const;
  // Number of frequencies the table knows.
  std::size_t frequency_count() const { return frequencies_.size(); }

 private:
  struct Entry {
    std::string_view name;
    FrequencyPlan plan;
  };
  std::vector<Entry> plans_;
  std::vector<std::pair<std::uint64_t, std::string_view>> frequencies_;  // sorted
};

// Builds the process tables once, from the settings given to the first call; later calls do
// nothing and return nothing. Returns what CheckSettings found, for the caller to log.
std::vector<Error> InitializeTables(const Config& config);

// The stored plan once the tables exist; before that a plan built from config, read afresh on
// every call. There is no form without settings: one would build with the defaults whatever the
// process was configured with.
Result<FrequencyPlan> Get(std::string_view name, const Config& config);

// The plan of an uplink frequency in Hz, or the empty text. Before the tables exist only the
// AS_923 and KR_920_923 channels are known.
std::string_view Guess(std::uint64_t frequency);

}  // namespace crv::core::band
