/*
 * Answers questions about a band in one of three ways: a bounds-checked table read, a linear
 * search, or a call through the function pointers in Rules. A null rule gives ErrNoRule, except
 * for the RX1 data rate, where null means that the band's table is used. The methods change
 * nothing in the band, and bad indexes come back as errors in the Result.
 */
#include "lorawan/band/band.h"

namespace crv::lorawan::band {

namespace {

const Error& ErrInvalidDataRate() {
  static const Error err = utils::errors::New("lorawan/band: invalid data-rate");
  return err;
}
const Error& ErrInvalidDataRateOffset() {
  static const Error err = utils::errors::New("lorawan/band: invalid data-rate offset");
  return err;
}
const Error& ErrDataRateDoesNotExist() {
  static const Error err = utils::errors::New("lorawan/band: the given data-rate does not exist");
  return err;
}
const Error& ErrNoRule() {
  static const Error err = utils::errors::New("lorawan/band: the band has no such rule");
  return err;
}

}  // namespace

// Built on first use and shared afterwards, so callers can compare a returned error with it.
const Error& ErrChannelDoesNotExist() {
  static const Error err = utils::errors::New("lorawan/band: channel does not exist");
  return err;
}

Result<int> Band::GetRX1DataRate(int data_rate, int rx1_dr_offset) const {
  // The rule gets both arguments unchecked and has to validate them itself.
  if (Rules->RX1DataRate != nullptr) return Rules->RX1DataRate(*this, data_rate, rx1_dr_offset);
  if (data_rate < 0 || static_cast<std::size_t>(data_rate) >= RX1DataRateTable.size()) {
    return ErrInvalidDataRate();
  }
  // Rows may differ in length or be empty, so the offset is checked against its own row. An empty
  // row refuses every offset, which is how an unused data rate inside the table is turned down: as
  // an invalid offset, not an invalid data rate.
  std::span<const int> row = RX1DataRateTable[static_cast<std::size_t>(data_rate)];
  if (rx1_dr_offset < 0 || static_cast<std::size_t>(rx1_dr_offset) >= row.size()) {
    return ErrInvalidDataRateOffset();
  }
  return row[static_cast<std::size_t>(rx1_dr_offset)];
}

Result<std::int64_t> Band::GetRX1Frequency(std::int64_t uplink_frequency) const {
  if (Rules->RX1Frequency == nullptr) return ErrNoRule();
  return Rules->RX1Frequency(*this, uplink_frequency);
}

// The channel number goes to the rule as it is; no range check happens here.
Result<int> Band::GetRX1Channel(int uplink_channel) const {
  if (Rules->RX1Channel == nullptr) return ErrNoRule();
  return Rules->RX1Channel(uplink_channel);
}

// Needs an exact match in Hz and does not look at Deactivated. The position in the list is the
// channel number.
Result<int> Band::GetUplinkChannelNumber(std::int64_t frequency) const {
  for (std::size_t i = 0; i < UplinkChannels.size(); ++i) {
    if (UplinkChannels[i].Frequency == frequency) return static_cast<int>(i);
  }
  return utils::errors::Errorf("lorawan/band: unknown channel for frequency: {}", frequency);
}

// Compares all four fields, bit rate included. When a band lists the same rate twice, the lower
// index is returned.
Result<int> Band::GetDataRate(const DataRate& data_rate) const {
  for (std::size_t i = 0; i < DataRates.size(); ++i) {
    if (DataRates[i] == data_rate) return static_cast<int>(i);
  }
  return ErrDataRateDoesNotExist();
}

// Walks the list in order, so the result is ascending; it is empty when every channel is
// deactivated.
std::vector<int> Band::GetEnabledUplinkChannels() const {
  std::vector<int> out;
  for (std::size_t i = 0; i < UplinkChannels.size(); ++i) {
    if (!UplinkChannels[i].Deactivated) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::vector<int> Band::GetDisabledUplinkChannels() const {
  std::vector<int> out;
  for (std::size_t i = 0; i < UplinkChannels.size(); ++i) {
    if (UplinkChannels[i].Deactivated) out.push_back(static_cast<int>(i));
  }
  return out;
}

Result<DataRate> Band::GetDataRateAt(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= DataRates.size()) {
    return utils::errors::Errorf("lorawan/band: invalid data-rate index: {}", index);
  }
  return DataRates[static_cast<std::size_t>(index)];
}

// A 0/0 entry inside the table is returned as a success, so callers have to look at the sizes as
// well as at ok().
Result<::crv::lorawan::band::MaxPayloadSize> Band::GetMaxPayloadSizeAt(int data_rate) const {
  if (data_rate < 0 || static_cast<std::size_t>(data_rate) >= MaxPayloadSize.size()) {
    return utils::errors::Errorf("lorawan/band: invalid data-rate index: {}", data_rate);
  }
  return MaxPayloadSize[static_cast<std::size_t>(data_rate)];
}

// Only the index is checked: an entry of 0 inside the table is a valid answer.
Result<int> Band::GetTXPowerAt(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= TXPower.size()) {
    return utils::errors::Errorf("lorawan/band: invalid tx-power index: {}", index);
  }
  return TXPower[static_cast<std::size_t>(index)];
}

Result<std::vector<LinkADRReqPayload>> Band::GetLinkADRReqPayloadsForEnabledChannels(
    std::span<const int> device_channels) const {
  if (Rules->LinkADRReqPayloadsForEnabledChannels == nullptr) return ErrNoRule();
  return Rules->LinkADRReqPayloadsForEnabledChannels(*this, device_channels);
}

// The payloads reach the rule in the caller's order, which matters because a later payload can
// undo an earlier one.
Result<std::vector<int>> Band::GetEnabledChannelsForLinkADRReqPayloads(
    std::span<const int> device_channels, std::span<const LinkADRReqPayload> payloads) const {
  if (Rules->EnabledChannelsForLinkADRReqPayloads == nullptr) return ErrNoRule();
  return Rules->EnabledChannelsForLinkADRReqPayloads(*this, device_channels, payloads);
}

}  // namespace crv::lorawan::band
