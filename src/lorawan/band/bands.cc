// The ten regional bands. Every table lives in static storage; GetConfig only builds the channel
// lists and picks the variant tables.
#include <algorithm>
#include <array>

#include "lorawan/band/band.h"
#include "lorawan/band/rules.h"

namespace crv::lorawan::band {

namespace {

using std::chrono::seconds;

// Spreading factor first, then bandwidth in kHz. The bit rate stays 0 because only the FSK entry
// uses that field.
constexpr DataRate LoRa(int sf, int bw) { return DataRate{kLoRa, sf, bw, 0}; }
constexpr DataRate kFSK50 = DataRate{kFSK, 0, 0, 50000};
// Fills an undefined data-rate index. The position in each table is the data-rate number, so a gap
// must be held open rather than dropped, or every later entry would shift down.
constexpr DataRate kNone = DataRate{};

// Data-rate tables.
constexpr DataRate kEUDataRates[] = {LoRa(12, 125), LoRa(11, 125), LoRa(10, 125), LoRa(9, 125),
                                     LoRa(8, 125),  LoRa(7, 125),  LoRa(7, 250),  kFSK50};
// Same as the EU table except for index 6, which is a gap here; FSK therefore stays at DR7.
constexpr DataRate kINDataRates[] = {LoRa(12, 125), LoRa(11, 125), LoRa(10, 125), LoRa(9, 125),
                                     LoRa(8, 125),  LoRa(7, 125),  kNone,         kFSK50};
constexpr DataRate kKRDataRates[] = {LoRa(12, 125), LoRa(11, 125), LoRa(10, 125),
                                     LoRa(9, 125),  LoRa(8, 125),  LoRa(7, 125)};
constexpr DataRate kCN470DataRates[] = {LoRa(12, 125), LoRa(11, 125), LoRa(10, 125), LoRa(9, 125),
                                        LoRa(8, 125),  LoRa(7, 125),  kNone,         kNone,
                                        kNone,         kNone,         kNone,         kNone,
                                        kNone,         kNone,         kNone,         kNone};
// DR0 to DR4 are the rates the uplink channels use, and DR8 to DR13 are the 500 kHz downlink
// rates. DR4 and DR12 hold the same modulation, so looking up a rate by its modulation alone is
// ambiguous.
constexpr DataRate kUSDataRates[] = {LoRa(10, 125), LoRa(9, 125),  LoRa(8, 125),  LoRa(7, 125),
                                     LoRa(8, 500),  kNone,         kNone,         kNone,
                                     LoRa(12, 500), LoRa(11, 500), LoRa(10, 500), LoRa(9, 500),
                                     LoRa(8, 500),  LoRa(7, 500),  kNone,         kNone};
constexpr DataRate kAUDataRates[] = {LoRa(12, 125), LoRa(11, 125), LoRa(10, 125), LoRa(9, 125),
                                     LoRa(8, 125),  LoRa(7, 125),  LoRa(8, 500),  kNone,
                                     LoRa(12, 500), LoRa(11, 500), LoRa(10, 500), LoRa(9, 500),
                                     LoRa(8, 500),  LoRa(7, 500),  kNone,         kNone};

// Payload tables; N is always M - 8.
constexpr MaxPayloadSize P(int m) { return m == 0 ? MaxPayloadSize{} : MaxPayloadSize{m, m - 8}; }
// Indexed by data rate, in step with the data-rate tables. P(59) yields M = 59 and N = 51.
constexpr MaxPayloadSize kEUPayload[] = {P(59),  P(59),  P(59),  P(123),
                                         P(250), P(250), P(250), P(250)};
constexpr MaxPayloadSize kEUPayloadRepeater[] = {P(59),  P(59),  P(59),  P(123),
                                                 P(230), P(230), P(230), P(230)};
// DR6 keeps 250 bytes with a repeater.
constexpr MaxPayloadSize kCN779PayloadRepeater[] = {P(59),  P(59),  P(59),  P(123),
                                                    P(230), P(230), P(250), P(230)};
// DR4 is 134 bytes, not 133.
constexpr MaxPayloadSize kAS923PayloadDwell[] = {P(0),   P(0),   P(19),  P(61),
                                                 P(134), P(250), P(250), P(250)};
constexpr MaxPayloadSize kKRPayload[] = {P(73), P(159), P(250), P(250), P(250), P(250)};
// P(0) yields an empty entry instead of N = -8, which is why the undefined rates can be written
// this way.
constexpr MaxPayloadSize kCN470Payload[] = {P(59), P(59), P(59), P(123), P(230), P(230),
                                            P(0),  P(0),  P(0),  P(0),   P(0),   P(0),
                                            P(0),  P(0),  P(0),  P(0)};
constexpr MaxPayloadSize kUSPayload[] = {P(19), P(61),  P(133), P(250), P(250), P(0),   P(0), P(0),
                                         P(61), P(137), P(250), P(250), P(250), P(250), P(0), P(0)};
constexpr MaxPayloadSize kUSPayloadRepeater[] = {P(19),  P(61),  P(133), P(250), P(250), P(0),
                                                 P(0),   P(0),   P(41),  P(117), P(230), P(230),
                                                 P(230), P(230), P(0),   P(0)};
constexpr MaxPayloadSize kAUPayload[] = {P(59),  P(59),  P(59), P(123), P(250), P(250),
                                         P(250), P(0),   P(61), P(137), P(250), P(250),
                                         P(250), P(250), P(0),  P(0)};
constexpr MaxPayloadSize kAUPayloadRepeater[] = {P(59),  P(59),  P(59), P(123), P(230), P(230),
                                                 P(230), P(0),   P(41), P(117), P(230), P(230),
                                                 P(230), P(230), P(0),  P(0)};

// TX power tables, dBm by index.
constexpr int kAS923TXPower[] = {14, 12, 10, 8, 6, 4};
// Index 0 is the strongest setting and each step lowers it by 2 dBm down to 10 at index 10. The
// zeros keep the table at sixteen entries.
constexpr int kUSTXPower[] = {30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 0, 0, 0, 0, 0};
constexpr int kCN470TXPower[] = {17, 16, 14, 12, 10, 7, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0};
// Shared by EU433 and CN779, so a change here affects both bands.
constexpr int kEU433TXPower[] = {10, 7, 4, 1, -2, -5};
constexpr int kEUTXPower[] = {20, 14, 11, 8, 5, 2};
constexpr int kINTXPower[] = {27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7};
constexpr int kKRTXPower[] = {20, 14, 10, 8, 5, 2, 0};

// RX1 data-rate tables.
template <int Rows, int Cols>
constexpr std::array<std::array<int, Cols>, Rows> Descending() {
  std::array<std::array<int, Cols>, Rows> t{};
  for (int r = 0; r < Rows; ++r) {
    // The row is the uplink data rate and the column the RX1 offset. Row 5 with offset 2 gives
    // DR3; row 1 with offset 4 would give -3 and is held at DR0.
    for (int c = 0; c < Cols; ++c) t[r][c] = std::max(r - c, 0);
  }
  return t;
}
// The spans point into the array passed in and copy nothing. The argument must therefore have
// static storage, as the named Cells constants do; a temporary would leave the rows dangling.
template <std::size_t Rows, std::size_t Cols>
constexpr std::array<std::span<const int>, Rows> RowsOf(
    const std::array<std::array<int, Cols>, Rows>& t) {
  std::array<std::span<const int>, Rows> rows{};
  for (std::size_t r = 0; r < Rows; ++r) rows[r] = t[r];
  return rows;
}

// Eight rows for DR0 to DR7, six columns for offsets 0 to 5.
constexpr auto kEURX1Cells = Descending<8, 6>();
constexpr auto kEURX1 = RowsOf(kEURX1Cells);
// Six rows, matching the bands that stop at DR5. CN470 uses this table as well as KR920.
constexpr auto kKRRX1Cells = Descending<6, 6>();
constexpr auto kKRRX1 = RowsOf(kKRRX1Cells);

// Offsets 0 to 5 lower the data rate down to DR0, while 6 and 7 raise it by one and two. Row 3
// gives DR1 at offset 2, DR4 at offset 6 and DR5 at offset 7.
constexpr int kIN0[] = {0, 0, 0, 0, 0, 0, 1, 2};
constexpr int kIN1[] = {1, 0, 0, 0, 0, 0, 2, 3};
constexpr int kIN2[] = {2, 1, 0, 0, 0, 0, 3, 4};
constexpr int kIN3[] = {3, 2, 1, 0, 0, 0, 4, 5};
constexpr int kIN4[] = {4, 3, 2, 1, 0, 0, 5, 5};
// Raising stops at DR5, because DR6 is undefined in this band.
constexpr int kIN5[] = {5, 4, 3, 2, 1, 0, 5, 5};
constexpr int kIN7[] = {7, 6, 5, 4, 3, 2, 7, 7};
// The empty row keeps index 6 in place for the undefined DR6, so that kIN7 is found at index 7.
constexpr std::span<const int> kINRX1[] = {kIN0, kIN1, kIN2, kIN3, kIN4, kIN5, {}, kIN7};

// Uplink DR0 answers at DR10 with offset 0. Each offset step lowers that by one, but never below
// DR8, the slowest 500 kHz rate.
constexpr int kUS0[] = {10, 9, 8, 8};
constexpr int kUS1[] = {11, 10, 9, 8};
constexpr int kUS2[] = {12, 11, 10, 9};
constexpr int kUS3[] = {13, 12, 11, 10};
// DR4 would start at DR14, which is undefined, so its first entry is held at DR13.
constexpr int kUS4[] = {13, 13, 12, 11};
constexpr int kUS8[] = {8, 8, 8, 8};
constexpr int kUS9[] = {9, 8, 8, 8};
// Indexed by data rate, with empty rows for the undefined DR5 to DR7. Rows 10 to 13 reuse kUS0 to
// kUS3, since those already start at DR10 to DR13.
constexpr std::span<const int> kUSRX1[] = {kUS0, kUS1, kUS2, kUS3, kUS4, {},   {},
                                           {},   kUS8, kUS9, kUS0, kUS1, kUS2, kUS3};

// Each cell is 8 + row - offset, kept within DR8 to DR13. Row 5 with offset 2 gives DR11; row 6
// with offset 0 would give DR14 and becomes DR13.
constexpr int kAU0[] = {8, 8, 8, 8, 8, 8};
constexpr int kAU1[] = {9, 8, 8, 8, 8, 8};
constexpr int kAU2[] = {10, 9, 8, 8, 8, 8};
constexpr int kAU3[] = {11, 10, 9, 8, 8, 8};
constexpr int kAU4[] = {12, 11, 10, 9, 8, 8};
constexpr int kAU5[] = {13, 12, 11, 10, 9, 8};
constexpr int kAU6[] = {13, 13, 12, 11, 10, 9};
constexpr std::span<const int> kAURX1[] = {kAU0, kAU1, kAU2, kAU3, kAU4, kAU5, kAU6};

// The rules of each kind of band.
constexpr BandRules kSingleChannelRules{.RX1Channel = RX1ChannelIdentity,
                                        .RX1Frequency = RX1FrequencyOfUplink};
// AS923 computes its RX1 data rate with a function because the result depends on the dwell time,
// so the band sets no RX1DataRateTable.
constexpr BandRules kAS923Rules{.RX1Channel = RX1ChannelIdentity,
                                .RX1Frequency = RX1FrequencyOfUplink,
                                .RX1DataRate = RX1DataRateAS923};
// These bands need their own channel-mask conversions, because one ChMaskCntl value can switch all
// 64 narrow channels at once.
constexpr BandRules kSeventyTwoChannelRules{
    .RX1Channel = RX1ChannelMod8,
    .RX1Frequency = RX1FrequencyOfDownlinkChannel,
    .LinkADRReqPayloadsForEnabledChannels = LinkADRReqPayloadsForEnabledChannels,
    .EnabledChannelsForLinkADRReqPayloads = EnabledChannelsForLinkADRReqPayloads};
constexpr BandRules kCN470Rules{.RX1Channel = RX1ChannelMod48,
                                .RX1Frequency = RX1FrequencyOfDownlinkChannel};

// Both ends are included: Range(0, 5) holds six values. A last below first gives an empty list.
std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Frequencies are in Hz. Their order fixes the channel numbers, the first one becoming channel 0,
// and every channel gets the same data-rate range.
ChannelList Channels(std::initializer_list<std::int64_t> frequencies, int first_dr, int last_dr) {
  std::vector<Channel> out;
  for (std::int64_t f : frequencies) out.push_back(Channel{f, Range(first_dr, last_dr)});
  return ChannelList(std::move(out));
}

// Fields every band shares.
Band Base() {
  Band b;
  b.MaxFCntGap = 16384;
  b.ADRACKLimit = 64;
  b.ADRACKDelay = 32;
  // In both pairs of delays the second window opens one second after the first.
  b.ReceiveDelay1 = seconds(1);
  b.ReceiveDelay2 = seconds(2);
  b.JoinAcceptDelay1 = seconds(5);
  b.JoinAcceptDelay2 = seconds(6);
  b.ACKTimeoutMin = seconds(1);
  b.ACKTimeoutMax = seconds(3);
  return b;
}

// A band whose RX1 uses the uplink channel and frequency.
Band SingleChannelPlan(std::initializer_list<std::int64_t> frequencies) {
  Band b = Base();
  b.UplinkChannels = Channels(frequencies, 0, 5);
  // The downlink list must mirror the uplink list, since the identity rule uses an uplink channel
  // number unchanged as the downlink number.
  b.DownlinkChannels = Channels(frequencies, 0, 5);
  b.Rules = &kSingleChannelRules;
  return b;
}

Band AS923(bool repeater, DwellTime dwell) {
  Band b = SingleChannelPlan({923'200'000, 923'400'000});
  // Stored in the band as well as used below, because RX1DataRateAS923 reads it to pick its lowest
  // data rate.
  b.DwellTime = dwell;
  b.DefaultTXPower = 14;
  b.ImplementsCFlist = true;
  b.RX2Frequency = 923'200'000;
  b.RX2DataRate = 2;
  b.DataRates = kEUDataRates;
  // The dwell limit takes precedence: with it set, the repeater flag has no effect. DR0 and DR1
  // then carry no payload, which matches the DR2 floor in RX1DataRateAS923.
  if (dwell == DwellTime::Limit400ms) {
    b.MaxPayloadSize = kAS923PayloadDwell;
  } else {
    b.MaxPayloadSize = repeater ? std::span(kEUPayloadRepeater) : std::span(kEUPayload);
  }
  b.TXPower = kAS923TXPower;
  // Must follow SingleChannelPlan, which has already pointed Rules at the plain single-channel
  // set.
  b.Rules = &kAS923Rules;
  return b;
}

// Builds the bands that share the EU data rates, payload sizes and RX1 table. The band keeps
// tx_power as a span, so callers must pass a table with static storage. The default power is in
// dBm, not an index: 14 is entry 1 of kEUTXPower.
Band EULike(bool repeater, std::initializer_list<std::int64_t> frequencies, int default_power,
            std::int64_t rx2_frequency, std::span<const int> tx_power) {
  Band b = SingleChannelPlan(frequencies);
  b.RX1DataRateTable = kEURX1;
  b.DefaultTXPower = default_power;
  b.ImplementsCFlist = true;
  b.RX2Frequency = rx2_frequency;
  b.RX2DataRate = 0;
  b.DataRates = kEUDataRates;
  b.MaxPayloadSize = repeater ? std::span(kEUPayloadRepeater) : std::span(kEUPayload);
  b.TXPower = tx_power;
  return b;
}

Band CN779(bool repeater) {
  Band b =
      EULike(repeater, {779'500'000, 779'700'000, 779'900'000}, 10, 786'000'000, kEU433TXPower);
  // Replaces the repeater table that EULike has just set, so it has to come after that call. Only
  // DR6 differs, 250 instead of 230.
  if (repeater) b.MaxPayloadSize = kCN779PayloadRepeater;
  return b;
}

// Not built with EULike because the RX1 table, data rates, RX2 data rate and power table all
// differ; the payload sizes are the EU ones.
Band IN865(bool repeater) {
  Band b = SingleChannelPlan({865'062'500, 865'402'500, 865'985'000});
  b.RX1DataRateTable = kINRX1;
  b.DefaultTXPower = 27;
  b.ImplementsCFlist = true;
  b.RX2Frequency = 866'550'000;
  b.RX2DataRate = 2;
  b.DataRates = kINDataRates;
  b.MaxPayloadSize = repeater ? std::span(kEUPayloadRepeater) : std::span(kEUPayload);
  b.TXPower = kINTXPower;
  return b;
}

// Takes no repeater flag, as there is a single payload table. The data-rate, payload and RX1
// tables all end at DR5 and must stay the same length.
Band KR920() {
  Band b = SingleChannelPlan({922'100'000, 922'300'000, 922'500'000});
  b.RX1DataRateTable = kKRRX1;
  b.DefaultTXPower = 23;
  b.ImplementsCFlist = true;
  b.RX2Frequency = 921'900'000;
  b.RX2DataRate = 0;
  b.DataRates = kKRDataRates;
  b.MaxPayloadSize = kKRPayload;
  b.TXPower = kKRTXPower;
  return b;
}

// The 72-channel bands: 64 narrow and 8 wide uplink channels, 8 downlink channels.
Band SeventyTwoChannels(std::int64_t narrow_base, int narrow_last_dr, std::int64_t wide_base,
                        int wide_dr, int downlink_first_dr) {
  Band b = Base();
  std::vector<Channel> up;
  // Narrow channels must come first, as numbers 0 to 63: the mask code in rules.cc treats 64 and
  // above as wide. For US902, channel 63 lies at 902.3 + 63 * 0.2 = 914.9 MHz.
  for (int n = 0; n < 64; ++n)
    up.push_back(Channel{narrow_base + 200'000 * n, Range(0, narrow_last_dr)});
  // Wide channels take numbers 64 to 71, spaced 1.6 MHz apart, each with a single data rate. For
  // US902, channel 71 lies at 914.2 MHz.
  for (int n = 0; n < 8; ++n) up.push_back(Channel{wide_base + 1'600'000 * n, {wide_dr}});
  std::vector<Channel> down;
  // Eight channels from 923.3 to 927.5 MHz, matching the modulo 8 in RX1ChannelMod8.
  for (int n = 0; n < 8; ++n)
    down.push_back(Channel{923'300'000 + 600'000 * n, Range(downlink_first_dr, 13)});
  b.UplinkChannels = ChannelList(std::move(up));
  b.DownlinkChannels = ChannelList(std::move(down));
  b.DefaultTXPower = 20;
  b.ImplementsCFlist = false;
  b.RX2Frequency = 923'300'000;
  // DR8 is SF12 at 500 kHz in both the US and AU data-rate tables.
  b.RX2DataRate = 8;
  b.TXPower = kUSTXPower;
  b.Rules = &kSeventyTwoChannelRules;
  return b;
}

Band US902(bool repeater) {
  // Narrow channels carry DR0 to DR3 and wide ones DR4. The RX1, data-rate and payload tables are
  // not set by SeventyTwoChannels, so each caller has to add them.
  Band b = SeventyTwoChannels(902'300'000, 3, 903'000'000, 4, 10);
  b.RX1DataRateTable = kUSRX1;
  b.DataRates = kUSDataRates;
  b.MaxPayloadSize = repeater ? std::span(kUSPayloadRepeater) : std::span(kUSPayload);
  return b;
}

Band AU915(bool repeater) {
  // Narrow channels reach DR5 here, which moves the wide channels to DR6 and shifts the uplink
  // rows of the RX1 table accordingly.
  Band b = SeventyTwoChannels(915'200'000, 5, 915'900'000, 6, 8);
  b.RX1DataRateTable = kAURX1;
  b.DataRates = kAUDataRates;
  b.MaxPayloadSize = repeater ? std::span(kAUPayloadRepeater) : std::span(kAUPayload);
  return b;
}

Band CN470() {
  Band b = Base();
  std::vector<Channel> up;
  // Uplinks run from 470.3 to 489.3 MHz in 200 kHz steps.
  for (int n = 0; n < 96; ++n) up.push_back(Channel{470'300'000 + 200'000 * n, Range(0, 5)});
  std::vector<Channel> down;
  // Half as many downlinks as uplinks, so RX1ChannelMod48 folds two uplinks onto each: uplinks 2
  // and 50 both answer on downlink 2, at 500.7 MHz.
  for (int n = 0; n < 48; ++n) down.push_back(Channel{500'300'000 + 200'000 * n, Range(0, 5)});
  b.UplinkChannels = ChannelList(std::move(up));
  b.DownlinkChannels = ChannelList(std::move(down));
  b.RX1DataRateTable = kKRRX1;
  b.DefaultTXPower = 14;
  b.ImplementsCFlist = false;
  b.RX2Frequency = 505'300'000;
  b.RX2DataRate = 0;
  b.DataRates = kCN470DataRates;
  b.MaxPayloadSize = kCN470Payload;
  b.TXPower = kCN470TXPower;
  b.Rules = &kCN470Rules;
  return b;
}

}  // namespace

// Names must match exactly, and an unknown one returns an error. The dwell time matters only for
// AS923, and the repeater flag is ignored for CN470 and KR920. The returned band refers to the
// static tables and rules above, so those must never become locals.
Result<Band> GetConfig(std::string_view name, bool repeater_compatible, DwellTime dwell_time) {
  const bool r = repeater_compatible;
  if (name == kAS923) return AS923(r, dwell_time);
  if (name == kAU915928) return AU915(r);
  if (name == kCN470510) return CN470();
  if (name == kCN779787) return CN779(r);
  if (name == kEU433) {
    return EULike(r, {433'175'000, 433'375'000, 433'575'000}, 10, 434'665'000, kEU433TXPower);
  }
  if (name == kEU863870) {
    return EULike(r, {868'100'000, 868'300'000, 868'500'000}, 14, 869'525'000, kEUTXPower);
  }
  if (name == kIN865867) return IN865(r);
  if (name == kKR920923) return KR920();
  // Only two default channels, and RX2 shares the frequency of the second.
  if (name == kRU864870) return EULike(r, {868'900'000, 869'100'000}, 14, 869'100'000, kEUTXPower);
  if (name == kUS902928) return US902(r);
  return utils::errors::Errorf("lorawan/band: band {} is undefined", name);
}

}  // namespace crv::lorawan::band
