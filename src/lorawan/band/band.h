#pragma once

// The regional band plans as pure values: each band's data rates, payload limits, TX powers,
// default channels, RX1 and RX2 settings and timings, and the rules in which kinds of bands
// differ. The network's plans, with the channels and limits of its settings, are built on these
// in core/band.
//
//   CRV_ASSIGN_OR_RETURN(auto eu, band::GetConfig(band::kEU863870, false, DwellTime::NoLimit));
//   CRV_ASSIGN_OR_RETURN(std::int64_t rx1, eu.GetRX1Frequency(uplink_frequency));

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lorawan/mac_commands.h"
#include "utils/errors/result.h"

namespace crv::lorawan::band {

// Band names, compared exactly.
inline constexpr std::string_view kAS923 = "AS_923";
inline constexpr std::string_view kAU915928 = "AU_915_928";
inline constexpr std::string_view kCN470510 = "CN_470_510";
inline constexpr std::string_view kCN779787 = "CN_779_787";
inline constexpr std::string_view kEU433 = "EU_433";
inline constexpr std::string_view kEU863870 = "EU_863_870";
inline constexpr std::string_view kIN865867 = "IN_865_867";
inline constexpr std::string_view kKR920923 = "KR_920_923";
inline constexpr std::string_view kRU864870 = "RU_864_870";
inline constexpr std::string_view kUS902928 = "US_902_928";

// Modulation texts of a data-rate entry; an unused slot has the empty text.
inline constexpr std::string_view kLoRa = "LORA";
inline constexpr std::string_view kFSK = "FSK";

// One row of a band's data-rate table. Modulation always refers to static text.
struct DataRate {
  std::string_view Modulation;
  int SpreadFactor = 0;  // 7..12 for LoRa
  int Bandwidth = 0;     // kHz
  int BitRate = 0;       // bit/s, FSK only

  friend bool operator==(const DataRate&, const DataRate&) = default;
};

// Largest MAC payload (M) and application payload (N) of a data rate; 0/0 carries nothing.
struct MaxPayloadSize {
  int M = 0;
  int N = 0;

  friend bool operator==(const MaxPayloadSize&, const MaxPayloadSize&) = default;
};

struct Channel {
  std::int64_t Frequency = 0;  // Hz
  std::vector<int> DataRates;  // allowed data-rate indexes, ascending
  bool UserConfigured = false;
  bool Deactivated = false;

  friend bool operator==(const Channel&, const Channel&) = default;
};

// An immutable channel list. Copies share the list; it is never written once built, so bands and
// plans handed to many threads can share it without locks.
class ChannelList {
 public:
  ChannelList() = default;
  explicit ChannelList(std::vector<Channel> channels)
      : list_(std::make_shared<const std::vector<Channel>>(std::move(channels))) {}

  std::size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Channel& operator[](std::size_t i) const { return (*list_)[i]; }
  std::span<const Channel> span() const {
    return list_ ? std::span<const Channel>(*list_) : std::span<const Channel>();
  }
  auto begin() const { return span().begin(); }
  auto end() const { return span().end(); }
  // A copy of the channels, to build a changed list from.
  std::vector<Channel> ToVector() const { return list_ ? *list_ : std::vector<Channel>(); }
  bool SharesWith(const ChannelList& other) const { return list_ == other.list_; }

 private:
  std::shared_ptr<const std::vector<Channel>> list_;
};

struct Band;

// The rules in which kinds of bands differ: how RX1 follows an uplink, and how LinkADRReq payloads
// and channels map onto each other. There is one static, read-only instance per kind of band and
// a band points at its kind's, so copies share the rules and nothing can change them through a
// band. A null rule is one the band does not have.
struct BandRules {
  int (*RX1Channel)(int uplink_channel) = nullptr;
  Result<std::int64_t> (*RX1Frequency)(const Band&, std::int64_t uplink_frequency) = nullptr;
  // Takes the place of the band's RX1 data-rate table.
  Result<int> (*RX1DataRate)(const Band&, int data_rate, int rx1_dr_offset) = nullptr;
  std::vector<LinkADRReqPayload> (*LinkADRReqPayloadsForEnabledChannels)(
      const Band&, std::span<const int> channels) = nullptr;
  Result<std::vector<int>> (*EnabledChannelsForLinkADRReqPayloads)(
      const Band&, std::span<const int> channels,
      std::span<const LinkADRReqPayload> payloads) = nullptr;
};

// The rules of a band that has none.
inline constexpr BandRules kNoRules{};

// The regional radio parameters of a band. The fixed tables and the rules point at static storage;
// the channel lists are shared and immutable. A copy is cheap and may change its plain fields.
struct Band {
  ::crv::lorawan::DwellTime DwellTime = ::crv::lorawan::DwellTime::NoLimit;
  // Row = uplink data rate, column = RX1 offset; empty when the rules' RX1DataRate replaces it.
  std::span<const std::span<const int>> RX1DataRateTable;

  int DefaultTXPower = 0;
  bool ImplementsCFlist = false;
  std::int64_t RX2Frequency = 0;
  int RX2DataRate = 0;
  std::uint32_t MaxFCntGap = 0;
  int ADRACKLimit = 0;
  int ADRACKDelay = 0;
  std::chrono::nanoseconds ReceiveDelay1{};
  std::chrono::nanoseconds ReceiveDelay2{};
  std::chrono::nanoseconds JoinAcceptDelay1{};
  std::chrono::nanoseconds JoinAcceptDelay2{};
  std::chrono::nanoseconds ACKTimeoutMin{};
  std::chrono::nanoseconds ACKTimeoutMax{};

  std::span<const DataRate> DataRates;
  std::span<const ::crv::lorawan::band::MaxPayloadSize> MaxPayloadSize;
  std::span<const int> TXPower;
  ChannelList UplinkChannels;
  ChannelList DownlinkChannels;

  // Never null.
  const BandRules* Rules = &kNoRules;

  // Downlink data rate of RX1 for an uplink data rate and an RX1 data-rate offset.
  Result<int> GetRX1DataRate(int data_rate, int rx1_dr_offset) const;
  // RX1 frequency for an uplink frequency, in Hz.
  Result<std::int64_t> GetRX1Frequency(std::int64_t uplink_frequency) const;
  // Downlink channel of RX1 for an uplink channel number.
  Result<int> GetRX1Channel(int uplink_channel) const;
  // Index of the first uplink channel with exactly this frequency (deactivated ones count).
  Result<int> GetUplinkChannelNumber(std::int64_t frequency) const;
  // Index of the first equal entry of the data-rate table.
  Result<int> GetDataRate(const DataRate& data_rate) const;
  // Indexes of the uplink channels that are not deactivated, ascending.
  std::vector<int> GetEnabledUplinkChannels() const;
  std::vector<int> GetDisabledUplinkChannels() const;

  // Checked lookups into the tables, for indexes that come from settings, devices or peers.
  Result<DataRate> GetDataRateAt(int index) const;
  Result<::crv::lorawan::band::MaxPayloadSize> GetMaxPayloadSizeAt(int data_rate) const;
  Result<int> GetTXPowerAt(int index) const;

  // The LinkADRReq rules of the 72-channel bands; an error for bands without them.
  Result<std::vector<LinkADRReqPayload>> GetLinkADRReqPayloadsForEnabledChannels(
      std::span<const int> device_channels) const;
  Result<std::vector<int>> GetEnabledChannelsForLinkADRReqPayloads(
      std::span<const int> device_channels, std::span<const LinkADRReqPayload> payloads) const;
};

// "lorawan/band: channel does not exist".
const Error& ErrChannelDoesNotExist();

// Builds the band of that name. The repeater flag selects the repeater payload limits where a
// band has them; the dwell time is used by AS_923 alone. Unknown names: "lorawan/band: band %s is
// undefined".
Result<Band> GetConfig(std::string_view name, bool repeater_compatible, DwellTime dwell_time);

}  // namespace crv::lorawan::band
