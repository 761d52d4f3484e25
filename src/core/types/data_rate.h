#pragma once

#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::core::types {

// A LoRa data rate: spreading factor and bandwidth in kHz. Its text form ("SF7BW125") is how data
// rates travel in metadata and transmission messages.
struct DataRate {
  unsigned SpreadingFactor = 0;
  unsigned Bandwidth = 0;

  // "SF%dBW%d".
  std::string String() const;
  // Appends the text form to out; at most 11 characters.
  void AppendTo(std::string& out) const;

  friend bool operator==(const DataRate&, const DataRate&) = default;
};

// Reads the first "SF(7|8|9|10|11|12)BW(125|250|500)" found anywhere in the text; text around it
// is ignored. Fails with "crv/core: Invalid DataRate", always the same error value.
Result<DataRate> ParseDataRate(std::string_view text);

// The error of ParseDataRate.
const Error& ErrInvalidDataRate();

// ConvertDataRate returns the record even when it also returns an error.
struct ConvertedDataRate {
  DataRate data_rate;
  Error error;
};

// Makes a DataRate of a band's table entry; an entry whose modulation is not exactly "LORA" also
// gives "crv/core: %s can not be converted to a LoRa DataRate".
ConvertedDataRate ConvertDataRate(std::string_view modulation, int spread_factor, int bandwidth);

// The same for any band data-rate record (Modulation, SpreadFactor, Bandwidth), so that this
// package does not depend on the band tables.
template <typename BandDataRate>
requires requires(const BandDataRate& d) {
  d.Modulation;
  d.SpreadFactor;
  d.Bandwidth;
}
ConvertedDataRate ConvertDataRate(const BandDataRate& d) {
  return ConvertDataRate(d.Modulation, d.SpreadFactor, d.Bandwidth);
}

}  // namespace crv::core::types
