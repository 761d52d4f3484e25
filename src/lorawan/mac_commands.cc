/*
 * Encodes and decodes MAC commands, a one-byte identifier followed by a payload whose layout
 * depends on that identifier and the direction. A constant registry maps direction and identifier
 * to a payload size and a factory. DecodeMACCommands uses the size to cut a byte stream into
 * commands, and MACCommand uses the factory to build the payload object that reads the remaining
 * bytes. Payload encoders check their ranges before appending, and MACCommand removes its
 * identifier byte again if the payload fails. Decoders check the exact length but mostly accept
 * values that the encoders would refuse.
 */
#include "lorawan/mac_commands.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "lorawan/encoding.h"
#include "utils/errors/errors.h"

namespace crv::lorawan {
namespace {

using utils::errors::Errorf;
using utils::errors::New;

constexpr std::uint32_t kMaxHundreds = (1u << 24) - 1;

// Payload decoders call this before indexing, so their fixed offsets stay inside the data. The
// single-byte case has its own text only for the singular wording.
Status ExpectSize(std::span<const std::uint8_t> data, std::size_t n) {
  if (data.size() == n) return {};
  if (n == 1) return New("lorawan: 1 byte of data is expected");
  return Errorf("lorawan: {} bytes of data are expected", n);
}

// A frequency field: Hz in hundreds as 3 little-endian bytes.
Status CheckFrequency(std::uint32_t hz, const char* too_large, const char* not_multiple) {
  // The range is tested first, so 1677721650 reports too large. The division rounds down, so
  // 1677721599 passes the range test and is caught by the multiple test.
  if (hz / 100 > kMaxHundreds) return New(too_large);
  if (hz % 100 != 0) return New(not_multiple);
  return {};
}

// Requires a frequency that passed CheckFrequency: the division would silently drop a remainder.
// 867100000 Hz becomes 8671000 and goes out as 18 4f 84.
void AppendFrequency(std::vector<std::uint8_t>& out, std::uint32_t hz) {
  std::uint8_t b[3];
  internal::PutUint24(b, hz / 100);
  out.insert(out.end(), b, b + 3);
}

// Pass first for the opening key of an object, so that no comma is put before it.
void Key(std::string& out, std::string_view key, bool first = false) {
  internal::AppendJSONKey(out, key, first);
}

// The registry: for each direction and identifier the payload size and a constructor. It is a
// constant table, so lookups need no lock.
struct RegistryEntry {
  // A size of 0 with a null make marks a pair that has no registered payload.
  std::size_t size = 0;
  std::unique_ptr<MACCommandPayload> (*make)() = nullptr;
};

// Takes the size from the type itself, so table and decoder cannot disagree. The lambda captures
// nothing and therefore converts to a plain function pointer, which a constant table can hold.
template <typename T>
constexpr RegistryEntry Entry() {
  return {T::kSize, []() -> std::unique_ptr<MACCommandPayload> { return std::make_unique<T>(); }};
}

// With 256 slots per direction, any identifier byte is a valid index and lookups need no bounds
// check.
struct Registry {
  std::array<RegistryEntry, 256> downlink{};
  std::array<RegistryEntry, 256> uplink{};
};

constexpr Registry MakeRegistry() {
  Registry r;
  // The same identifier can mean different payloads by direction: 0x03 is a request on the
  // downlink and an answer on the uplink. Pairs left out, such as uplink 0x02 or downlink 0x06,
  // count as commands without payload bytes. A new payload type must be entered here before the
  // decoder can build it.
  r.downlink[0x02] = Entry<LinkCheckAnsPayload>();
  r.downlink[0x03] = Entry<LinkADRReqPayload>();
  r.uplink[0x03] = Entry<LinkADRAnsPayload>();
  r.downlink[0x04] = Entry<DutyCycleReqPayload>();
  r.downlink[0x05] = Entry<RX2SetupReqPayload>();
  r.uplink[0x05] = Entry<RX2SetupAnsPayload>();
  r.uplink[0x06] = Entry<DevStatusAnsPayload>();
  r.downlink[0x07] = Entry<NewChannelReqPayload>();
  r.uplink[0x07] = Entry<NewChannelAnsPayload>();
  r.downlink[0x08] = Entry<RXTimingSetupReqPayload>();
  r.downlink[0x09] = Entry<TXParamSetupReqPayload>();
  r.downlink[0x0a] = Entry<DLChannelReqPayload>();
  r.uplink[0x0a] = Entry<DLChannelAnsPayload>();
  return r;
}

// Built at compile time, so it is ready before any static initialisation that might decode
// commands.
constexpr Registry kRegistry = MakeRegistry();

const RegistryEntry& Lookup(bool uplink, CID cid) {
  const auto i = static_cast<std::uint8_t>(cid);
  return uplink ? kRegistry.uplink[i] : kRegistry.downlink[i];
}

// Prints the identifier in hexadecimal without a prefix: 0x0b reads "invalid CID b". String() uses
// decimal for unnamed ones.
Error InvalidCID(CID cid) {
  return Errorf("lorawan: invalid CID {:x}", static_cast<unsigned>(cid));
}

// One line on the standard log: local date and time, then the text.
void LogWarning(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills the local tm, so concurrent callers do not share a static buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The whole line is formatted first and written with one call, which keeps stamp and text
  // together when several threads log.
  std::string line = fmt::format("{} {}\n", stamp, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Takes no direction, so answers are shown under the request's name too. Identifiers outside 0x02
// to 0x0a fall through to the number, for example 0x80 gives CID(128).
std::string String(CID cid) {
  switch (static_cast<std::uint8_t>(cid)) {
    case 0x02:
      return "LinkCheckReq";
    case 0x03:
      return "LinkADRReq";
    case 0x04:
      return "DutyCycleReq";
    case 0x05:
      return "RXParamSetupReq";
    case 0x06:
      return "DevStatusReq";
    case 0x07:
      return "NewChannelReq";
    case 0x08:
      return "RXTimingSetupReq";
    case 0x09:
      return "TXParamSetupReq";
    case 0x0a:
      return "DLChannelReq";
    default:
      return fmt::format("CID({})", static_cast<unsigned>(cid));
  }
}

// Valid does not mean registered: identifiers from 0x80 up pass here although the registry has no
// payload for them, so they can only be decoded as a bare identifier.
bool IsValidCID(CID cid) {
  const auto v = static_cast<std::uint8_t>(cid);
  return (v >= 0x02 && v <= 0x0a) || v >= 0x80;
}

// Shared by the payload types: each supplies AppendBinary, and this wraps it with an empty vector.
Result<std::vector<std::uint8_t>> MACCommandPayload::MarshalBinary() const {
  std::vector<std::uint8_t> out;
  CRV_RETURN_IF_ERROR(AppendBinary(out));
  return out;
}

// LinkCheckAns

Status LinkCheckAnsPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  out.push_back(Margin);
  out.push_back(GwCnt);
  return {};
}

Status LinkCheckAnsPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  Margin = data[0];
  GwCnt = data[1];
  return {};
}

void LinkCheckAnsPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "margin", true);
  internal::AppendJSONUint(out, Margin);
  Key(out, "gwCnt");
  internal::AppendJSONUint(out, GwCnt);
  out += '}';
}

// ChMask and Redundancy

Result<std::vector<std::uint8_t>> ChMask::MarshalBinary() const {
  std::vector<std::uint8_t> out(2, 0);
  for (std::size_t i = 0; i < Channels.size(); ++i) {
    // Channel i sits in byte i / 8 at bit i % 8, lowest bit first: channel 9 alone gives 00 02.
    if (Channels[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

Status ChMask::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, 2));
  // Set bits only; a clear bit leaves its flag as it was.
  for (std::size_t i = 0; i < Channels.size(); ++i) {
    if (data[i / 8] & (1u << (i % 8))) Channels[i] = true;
  }
  return {};
}

void ChMask::AppendJSON(std::string& out) const {
  out += '[';
  for (std::size_t i = 0; i < Channels.size(); ++i) {
    if (i > 0) out += ',';
    internal::AppendJSONBool(out, Channels[i]);
  }
  out += ']';
}

Result<std::uint8_t> Redundancy::MarshalByte() const {
  // The limits keep the two fields from overlapping and bit 7 clear. NbRep 1 with ChMaskCntl 6
  // gives 0x61.
  if (NbRep > 15) return New("lorawan: max value of NbRep is 15");
  if (ChMaskCntl > 7) return New("lorawan: max value of ChMaskCntl is 7");
  return static_cast<std::uint8_t>(NbRep | ChMaskCntl << 4);
}

Result<std::vector<std::uint8_t>> Redundancy::MarshalBinary() const {
  CRV_ASSIGN_OR_RETURN(std::uint8_t b, MarshalByte());
  return std::vector<std::uint8_t>{b};
}

Status Redundancy::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, 1));
  NbRep = data[0] & 0x0f;
  // Bit 7 is masked off here, so a byte with it set decodes and then encodes without it.
  ChMaskCntl = (data[0] >> 4) & 0x07;
  return {};
}

void Redundancy::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "chMaskCntl", true);
  internal::AppendJSONUint(out, ChMaskCntl);
  Key(out, "nbRep");
  internal::AppendJSONUint(out, NbRep);
  out += '}';
}

// LinkADRReq and LinkADRAns

Status LinkADRReqPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // Everything that can fail runs before the first push_back, so an error leaves out unchanged.
  // Keep new checks above the appends.
  if (DataRate > 15) return New("lorawan: the max value of DataRate is 15");
  if (TXPower > 15) return New("lorawan: the max value of TXPower is 15");
  CRV_ASSIGN_OR_RETURN(std::uint8_t redundancy, Redundancy.MarshalByte());
  CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> mask, ChMask.MarshalBinary());
  // Data rate in the high four bits, power in the low four: 5 and 1 give 0x51.
  out.push_back(static_cast<std::uint8_t>(DataRate << 4 | TXPower));
  out.insert(out.end(), mask.begin(), mask.end());
  out.push_back(redundancy);
  return {};
}

Status LinkADRReqPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  DataRate = data[0] >> 4;
  TXPower = data[0] & 0x0f;
  // The nested decoders insist on exact sizes, so they get slices of 2 bytes and 1 byte and not
  // the rest of the data.
  CRV_RETURN_IF_ERROR(ChMask.UnmarshalBinary(data.subspan(1, 2)));
  return Redundancy.UnmarshalBinary(data.subspan(3, 1));
}

void LinkADRReqPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "dataRate", true);
  internal::AppendJSONUint(out, DataRate);
  Key(out, "txPower");
  internal::AppendJSONUint(out, TXPower);
  Key(out, "chMask");
  ChMask.AppendJSON(out);
  Key(out, "redundancy");
  Redundancy.AppendJSON(out);
  out += '}';
}

Status LinkADRAnsPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // One bit per acknowledgement from bit 0 up: channel mask and power without data rate give 5.
  out.push_back(static_cast<std::uint8_t>((ChannelMaskACK ? 1 : 0) | (DataRateACK ? 2 : 0) |
                                          (PowerACK ? 4 : 0)));
  return {};
}

Status LinkADRAnsPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  // Set bits only, as for the channel mask.
  if (data[0] & 1) ChannelMaskACK = true;
  if (data[0] & 2) DataRateACK = true;
  if (data[0] & 4) PowerACK = true;
  return {};
}

void LinkADRAnsPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "channelMaskAck", true);
  internal::AppendJSONBool(out, ChannelMaskACK);
  Key(out, "dataRateAck");
  internal::AppendJSONBool(out, DataRateACK);
  Key(out, "powerAck");
  internal::AppendJSONBool(out, PowerACK);
  out += '}';
}

// DutyCycleReq

Status DutyCycleReqPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // 255 is the one value accepted above 15; 16 to 254 are refused. Decoding has no such check, so
  // a received 100 is stored but cannot be encoded again.
  if (MaxDCycle > 15 && MaxDCycle != 255) {
    return New("lorawan: only a MaxDCycle value of 0 - 15 and 255 is allowed");
  }
  out.push_back(MaxDCycle);
  return {};
}

Status DutyCycleReqPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  MaxDCycle = data[0];
  return {};
}

void DutyCycleReqPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "maxDCycle", true);
  internal::AppendJSONUint(out, MaxDCycle);
  out += '}';
}

// RXParamSetupReq and RXParamSetupAns

Status RX2SetupReqPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // The frequency error takes precedence over a settings error, and both come before the first
  // append.
  CRV_RETURN_IF_ERROR(CheckFrequency(Frequency, "lorawan: max value of Frequency is 2^24-1",
                                     "lorawan: Frequency must be a multiple of 100"));
  CRV_ASSIGN_OR_RETURN(std::uint8_t dl, DLSettings.MarshalByte());
  out.push_back(dl);
  AppendFrequency(out, Frequency);
  return {};
}

Status RX2SetupReqPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  DLSettings.UnmarshalByte(data[0]);
  // The largest 3-byte value times 100 is 1677721500, which still fits 32 bits.
  Frequency = internal::Uint24(&data[1]) * 100;
  return {};
}

void RX2SetupReqPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "frequency", true);
  internal::AppendJSONUint(out, Frequency);
  Key(out, "dlSettings");
  DLSettings.AppendJSON(out);
  out += '}';
}

Status RX2SetupAnsPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  out.push_back(static_cast<std::uint8_t>((ChannelACK ? 1 : 0) | (RX2DataRateACK ? 2 : 0) |
                                          (RX1DROffsetACK ? 4 : 0)));
  return {};
}

Status RX2SetupAnsPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  // Plain assignment overwrites the flags in both directions, so a reused object keeps no old
  // acknowledgement here. A masked value of 2 or 4 converts to true.
  ChannelACK = data[0] & 1;
  RX2DataRateACK = data[0] & 2;
  RX1DROffsetACK = data[0] & 4;
  return {};
}

void RX2SetupAnsPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "channelAck", true);
  internal::AppendJSONBool(out, ChannelACK);
  Key(out, "rx2DataRateAck");
  internal::AppendJSONBool(out, RX2DataRateACK);
  Key(out, "rx1DROffsetAck");
  internal::AppendJSONBool(out, RX1DROffsetACK);
  out += '}';
}

// DevStatusAns

Status DevStatusAnsPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // These limits are what six bits of two's complement can hold. Negative values get 64 added: -1
  // is sent as 63 and -32 as 32, while 0 to 31 go out unchanged.
  if (Margin < -32) return New("lorawan: min value of Margin is -32");
  if (Margin > 31) return New("lorawan: max value of Margin is 31");
  out.push_back(Battery);
  // 6-bit two's complement.
  out.push_back(static_cast<std::uint8_t>(Margin < 0 ? Margin + 64 : Margin));
  return {};
}

// Undoes the sign mapping of the encoder: 31 stays 31, 32 becomes -32 and 63 becomes -1.
Status DevStatusAnsPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  Battery = data[0];
  // Bits 7-6 are not masked: a byte of 64 or more stays out of the 6-bit range.
  Margin = static_cast<std::int8_t>(data[1] < 32 ? data[1] : data[1] - 64);
  return {};
}

void DevStatusAnsPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "battery", true);
  internal::AppendJSONUint(out, Battery);
  Key(out, "margin");
  // The signed writer is needed because the margin can be negative.
  internal::AppendJSONInt(out, Margin);
  out += '}';
}

// NewChannelReq and NewChannelAns

Status NewChannelReqPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // Checks run in the order frequency, MaxDR, MinDR, and the first failure decides the message.
  // ChIndex is not restricted.
  CRV_RETURN_IF_ERROR(CheckFrequency(Freq, "lorawan: max value of Freq is 2^24 - 1",
                                     "lorawan: Freq must be a multiple of 100"));
  if (MaxDR > 15) return New("lorawan: max value of MaxDR is 15");
  if (MinDR > 15) return New("lorawan: max value of MinDR is 15");
  out.push_back(ChIndex);
  AppendFrequency(out, Freq);
  // The upper rate goes in the high four bits: MaxDR 5 and MinDR 0 give 0x50. The decoder splits
  // the byte the same way.
  out.push_back(static_cast<std::uint8_t>(MaxDR << 4 | MinDR));
  return {};
}

Status NewChannelReqPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  ChIndex = data[0];
  Freq = internal::Uint24(&data[1]) * 100;
  MaxDR = data[4] >> 4;
  MinDR = data[4] & 0x0f;
  return {};
}

void NewChannelReqPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "chIndex", true);
  internal::AppendJSONUint(out, ChIndex);
  Key(out, "freq");
  internal::AppendJSONUint(out, Freq);
  Key(out, "maxDR");
  internal::AppendJSONUint(out, MaxDR);
  Key(out, "minDR");
  internal::AppendJSONUint(out, MinDR);
  out += '}';
}

Status NewChannelAnsPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  out.push_back(
      static_cast<std::uint8_t>((ChannelFrequencyOK ? 1 : 0) | (DataRateRangeOK ? 2 : 0)));
  return {};
}

Status NewChannelAnsPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  ChannelFrequencyOK = data[0] & 1;
  DataRateRangeOK = data[0] & 2;
  return {};
}

void NewChannelAnsPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "channelFrequencyOK", true);
  internal::AppendJSONBool(out, ChannelFrequencyOK);
  Key(out, "dataRateRangeOK");
  internal::AppendJSONBool(out, DataRateRangeOK);
  out += '}';
}

// RXTimingSetupReq

Status RXTimingSetupReqPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // Only encoding enforces the limit; the decoder stores the byte whole, so a received 0x1f reads
  // as 31 and is refused here.
  if (Delay > 15) return New("lorawan: the max value of Delay is 15");
  out.push_back(Delay);
  return {};
}

Status RXTimingSetupReqPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  Delay = data[0];
  return {};
}

void RXTimingSetupReqPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "delay", true);
  internal::AppendJSONUint(out, Delay);
  out += '}';
}

// TXParamSetupReq

Status TXParamSetupReqPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // The wire carries a table index and not the power itself, so MaxEIRP must equal a table entry
  // exactly; nothing is rounded. If a value were listed twice, the lower index would be sent.
  int index = -1;
  for (std::size_t i = 0; i < kMaxEIRPTable.size(); ++i) {
    if (kMaxEIRPTable[i] == MaxEIRP) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) return New("lorawan: invalid MaxEIRP value");
  std::uint8_t b = static_cast<std::uint8_t>(index);
  // Bit 5 is the downlink limit and bit 4 the uplink limit. With both set, index 3 becomes 0x33.
  if (DownlinkDwelltime == DwellTime::Limit400ms) b |= 1 << 5;
  if (UplinkDwellTime == DwellTime::Limit400ms) b |= 1 << 4;
  out.push_back(b);
  return {};
}

Status TXParamSetupReqPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  if (data[0] & (1 << 5)) DownlinkDwelltime = DwellTime::Limit400ms;
  if (data[0] & (1 << 4)) UplinkDwellTime = DwellTime::Limit400ms;
  // The low four bits are the index that the encoder searched for; bits 6 and 7 are not looked at.
  MaxEIRP = kMaxEIRPTable[data[0] & 0x0f];
  return {};
}

void TXParamSetupReqPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "downlinkDwellTime", true);
  // The dwell times appear as the numeric values of the enum, not as text.
  internal::AppendJSONInt(out, static_cast<int>(DownlinkDwelltime));
  Key(out, "uplinkDwellTime");
  internal::AppendJSONInt(out, static_cast<int>(UplinkDwellTime));
  Key(out, "maxEIRP");
  internal::AppendJSONUint(out, MaxEIRP);
  out += '}';
}

// DLChannelReq and DLChannelAns

Status DLChannelReqPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // Same frequency rules as for a new channel, checked before the index is appended so that an
  // error adds no bytes.
  CRV_RETURN_IF_ERROR(CheckFrequency(Freq, "lorawan: max value of Freq is 2^24 - 1",
                                     "lorawan: Freq must be a multiple of 100"));
  out.push_back(ChIndex);
  AppendFrequency(out, Freq);
  return {};
}

Status DLChannelReqPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  ChIndex = data[0];
  Freq = internal::Uint24(&data[1]) * 100;
  return {};
}

void DLChannelReqPayload::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "chIndex", true);
  internal::AppendJSONUint(out, ChIndex);
  Key(out, "freq");
  internal::AppendJSONUint(out, Freq);
  out += '}';
}

Status DLChannelAnsPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // Bit 0 reports the channel frequency and bit 1 the uplink frequency; both set give 3.
  out.push_back(
      static_cast<std::uint8_t>((ChannelFrequencyOK ? 1 : 0) | (UplinkFrequencyExists ? 2 : 0)));
  return {};
}

Status DLChannelAnsPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  CRV_RETURN_IF_ERROR(ExpectSize(data, kSize));
  ChannelFrequencyOK = data[0] & 1;
  UplinkFrequencyExists = data[0] & 2;
  return {};
}

void DLChannelAnsPayload::AppendJSON(std::string& out) const {
  out += '{';
  // JSON lists the uplink flag first although it is bit 1 on the wire, so the two orders must not
  // be mixed up.
  Key(out, "uplinkFrequencyExists", true);
  internal::AppendJSONBool(out, UplinkFrequencyExists);
  Key(out, "channelFrequencyOK");
  internal::AppendJSONBool(out, ChannelFrequencyOK);
  out += '}';
}

// MACCommand

Status MACCommand::AppendBinary(std::vector<std::uint8_t>& out) const {
  // An invalid identifier returns before anything is written.
  if (!IsValidCID(CID)) return InvalidCID(CID);
  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(CID));
  // Without a payload the command is the identifier alone, even where the registry expects payload
  // bytes.
  if (Payload) {
    if (auto s = Payload->AppendBinary(out); !s.ok()) {
      // Removes the identifier byte and anything the payload added, so the caller sees either a
      // whole command or none.
      out.resize(start);
      return s;
    }
  }
  return {};
}

Status MACCommand::UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) {
  // Needed before data[0] is read.
  if (data.empty()) return New("lorawan: at least 1 byte of data is expected");
  const auto cid = static_cast<lorawan::CID>(data[0]);
  if (!IsValidCID(cid)) return InvalidCID(cid);
  CID = cid;
  // A lone identifier is a complete command, so the registry is not consulted and identifiers
  // without a registered payload succeed here.
  if (data.size() == 1) return {};
  // Bytes after the identifier need a registered payload; an uplink 0x02 with extra bytes fails
  // here.
  CRV_ASSIGN_OR_RETURN(MACPayloadAndSize p, GetMACPayloadAndSize(uplink, cid));
  // The new payload is filled while still held by p and moved into the member only on success, so
  // a bad frame never installs a half-read object.
  CRV_RETURN_IF_ERROR(p.payload->UnmarshalBinary(data.subspan(1)));
  Payload = std::move(p.payload);
  return {};
}

// Payloads are compared through their encoded bytes, since the base type gives no access to the
// fields. Comparing therefore allocates and runs the encoders.
bool MACCommand::operator==(const MACCommand& o) const {
  if (CID != o.CID) return false;
  if (!Payload || !o.Payload) {
    // An absent payload carries no bytes.
    const MACCommandPayload* p = Payload ? Payload.get() : o.Payload.get();
    if (p == nullptr) return true;
    // A payload that fails to encode is not equal to an absent one; only a successful, empty
    // encoding is.
    auto b = p->MarshalBinary();
    return b.ok() && b->empty();
  }
  auto a = Payload->MarshalBinary();
  auto b = o.Payload->MarshalBinary();
  if (a.ok() != b.ok()) return false;
  // Two payloads that both fail to encode count as equal when their messages match, even if their
  // fields differ.
  return a.ok() ? *a == *b : a.error().message() == b.error().message();
}

// The return type is qualified because the member named Payload hides the type inside the class.
std::unique_ptr<lorawan::Payload> MACCommand::Clone() const {
  return std::make_unique<MACCommand>(*this);
}

void MACCommand::AppendJSON(std::string& out) const {
  out += '{';
  Key(out, "cid", true);
  // Writes the text from String(), so the JSON does not tell a request from its answer.
  internal::AppendJSONText(out, String(CID));
  Key(out, "payload");
  if (Payload) {
    Payload->AppendJSON(out);
  } else {
    out += "null";
  }
  out += '}';
}

// Hands the caller a newly made payload together with its size without the identifier byte. A null
// factory must be caught first, as calling it would be undefined.
Result<MACPayloadAndSize> GetMACPayloadAndSize(bool uplink, CID cid) {
  const RegistryEntry& e = Lookup(uplink, cid);
  if (e.make == nullptr) {
    return Errorf("lorawan: payload unknown for uplink={} and CID={}", uplink, String(cid));
  }
  return MACPayloadAndSize{e.make(), e.size};
}

// Returns 0 for an unregistered pair and reports no error, which lets the stream decoder treat
// such an identifier as one byte long.
std::size_t MACPayloadSize(bool uplink, CID cid) { return Lookup(uplink, cid).size; }

// Walks the stream and appends commands in order. On the downlink, 02 0a 01 06 splits into 02 with
// two payload bytes and then 06 alone, because downlink 0x06 has no entry.
Status DecodeMACCommands(bool uplink, std::span<const std::uint8_t> data,
                         std::vector<MACCommand>& out) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t size = MACPayloadSize(uplink, static_cast<CID>(data[pos]));
    // The loop condition guarantees at least one byte left, so the subtraction cannot wrap. A
    // cut-off command is an error, yet the commands decoded before it stay in out.
    if (data.size() - pos < size + 1) return New("lorawan: not enough remaining bytes");
    MACCommand cmd;
    // An invalid identifier such as 0x0b gets size 0 above and fails here. Its real length is
    // unknown, so the next command cannot be located: the rest is logged and skipped, and the
    // caller gets success with the commands read so far.
    if (auto s = cmd.UnmarshalBinary(uplink, data.subspan(pos, size + 1)); !s.ok()) {
      LogWarning(fmt::format(
          "warning: unmarshal mac-command error (skipping remaining mac-command bytes): {}",
          s.error().message()));
      return {};
    }
    out.push_back(std::move(cmd));
    // The extra one is the identifier byte, so pos advances even for commands without payload and
    // the loop ends.
    pos += size + 1;
  }
  return {};
}

}  // namespace crv::lorawan
