/*
 * Fills the metadata an application receives with an uplink from the broker's deduplicated message
 * and the device record. ConvertMetadata writes into the caller's object in stages: server time,
 * radio settings with the time on air from Airtime, a rebuilt gateway list, and last the device's
 * location. A stage whose input is absent leaves its fields as the caller passed them, so callers
 * normally start from a fresh object.
 */
#include "core/handler/metadata.h"

#include <cctype>
#include <string>

#include "api/gateway/gateway.crv.h"
#include "api/protocol/lorawan/lorawan.crv.h"
#include "api/protocol/protocol.crv.h"
#include "core/types/json_time.h"
#include "utils/toa/toa.h"

namespace crv::core::handler {

namespace {

namespace gw = ::crv::api::gateway;
namespace lw = ::crv::api::protocol::lorawan;

// The enum name in lower case, so IP_GEOLOCATION becomes "ip_geolocation". The cast to unsigned
// char is needed because std::tolower is undefined for negative char values.
std::string SourceName(gw::LocationMetadata_LocationSource s) {
  std::string name = api::runtime::EnumString(gw::LocationMetadata_LocationSource_name,
                                              static_cast<std::int32_t>(s));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Copies what belongs to the gateway as a whole. ConvertMetadata later overrides channel, RSSI and
// SNR when the gateway reports its antennas separately.
types::GatewayMetadata Gateway(const gw::RxMetadata& in) {
  types::GatewayMetadata out;
  out.GtwID = in.GatewayID;
  out.GtwTrusted = in.GatewayTrusted;
  out.Timestamp = in.Timestamp;
  out.Time = types::BuildTime(in.Time);
  out.Channel = in.Channel;
  out.RFChain = in.RfChain;
  out.RSSI = in.RSSI;
  out.SNR = in.SNR;
  if (in.Location) {
    const gw::LocationMetadata& loc = *in.Location;
    out.LocationMetadata.Latitude = loc.Latitude;
    out.LocationMetadata.Longitude = loc.Longitude;
    out.LocationMetadata.Altitude = loc.Altitude;
    out.LocationMetadata.Accuracy = loc.Accuracy;
    // An unknown source leaves the name empty, yet the coordinates above are still kept.
    if (loc.Source != gw::LocationMetadata_LocationSource::UNKNOWN) {
      out.LocationMetadata.Source = SourceName(loc.Source);
    }
  }
  return out;
}

}  // namespace

std::chrono::nanoseconds Airtime(lw::Modulation modulation, std::string_view data_rate,
                                 std::string_view coding_rate, std::uint32_t bit_rate,
                                 std::size_t payload_size) {
  switch (modulation) {
    case lw::Modulation::LORA: {
      auto t = utils::toa::ComputeLoRa(payload_size, data_rate, coding_rate);
      return t.ok() ? *t : std::chrono::nanoseconds{0};
    }
    case lw::Modulation::FSK:
      // A bit rate of 0 gives no time on air rather than a division by it.
      if (bit_rate == 0) return std::chrono::nanoseconds{0};
      // Multiplying before dividing keeps the precision, and needs 64 bits: 20 bytes at 50000
      // bit/s give 31 * 8 * 1e9 = 248e9, divided by 50000 = 4'960'000 ns. A remainder is cut off.
      return std::chrono::nanoseconds{static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(payload_size) + 11) * 8 * 1'000'000'000ULL / bit_rate)};
  }
  // Reached by a modulation value that matches neither case.
  return std::chrono::nanoseconds{0};
}

void ConvertMetadata(const api::broker::DeduplicatedUplinkMessage& msg, std::size_t payload_size,
                     const device::Device& dev, types::Metadata& md) {
  md.Time = types::BuildTime(msg.ServerTime);
  if (const auto* p = std::get_if<api::protocol::RxMetadata_LoRaWAN>(&msg.ProtocolMetadata.Protocol);
      p != nullptr && p->LoRaWAN) {
    const lw::Metadata& lora = *p->LoRaWAN;
    md.Modulation = api::runtime::EnumString(lw::Modulation_name,
                                             static_cast<std::int32_t>(lora.Modulation));
    md.DataRate = lora.DataRate;
    md.Bitrate = lora.BitRate;
    md.CodingRate = lora.CodingRate;
    md.Airtime = Airtime(lora.Modulation, lora.DataRate, lora.CodingRate, lora.BitRate, payload_size);
  }
  md.Gateways.clear();
  for (std::size_t i = 0; i < msg.GatewayMetadata.size(); ++i) {
    const gw::RxMetadata& in = msg.GatewayMetadata[i];
    // Hz to MHz, 868'100'000 to 868.1. The division is done in double because a float cannot hold
    // every Hz value of this size exactly.
    if (i == 0) md.Frequency = static_cast<float>(static_cast<double>(in.Frequency) / 1e6);
    types::GatewayMetadata base = Gateway(in);
    if (in.Antennas.empty()) {
      md.Gateways.push_back(std::move(base));
      continue;
    }
    for (const gw::RxMetadata_Antenna& a : in.Antennas) {
      // A copy for each antenna, as base is needed again for the next one.
      types::GatewayMetadata e = base;
      e.Antenna = static_cast<std::uint8_t>(a.Antenna);
      e.FineTimestamp = static_cast<std::uint64_t>(a.FineTime);
      e.FineTimestampEncrypted = a.EncryptedTime;
      e.Channel = a.Channel;
      e.RSSI = a.RSSI;
      e.SNR = a.SNR;
      md.Gateways.push_back(std::move(e));
    }
  }
  // Both coordinates at exactly 0 count as no location set; one non-zero coordinate is enough, so
  // a device on the equator keeps its place.
  if (dev.latitude != 0 || dev.longitude != 0) {
    md.LocationMetadata = {.Latitude = dev.latitude,
                           .Longitude = dev.longitude,
                           .Altitude = dev.altitude,
                           .Accuracy = 0,
                           .Source = "registry"};
  }
}

}  // namespace crv::core::handler
