#pragma once

// The MAC commands of LoRaWAN 1.0: their identifiers, one payload type per command and direction,
// the registry that gives the payload of a direction and identifier, and the decoder of a run of
// commands as FOpts or a port-0 FRMPayload carry them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorawan/join.h"
#include "lorawan/payload.h"
#include "utils/errors/result.h"

namespace crv::lorawan {

// MAC command identifier. An answer carries the identifier of its request.
enum class CID : std::uint8_t {
  LinkCheckReq = 0x02,
  LinkCheckAns = 0x02,
  LinkADRReq = 0x03,
  LinkADRAns = 0x03,
  DutyCycleReq = 0x04,
  DutyCycleAns = 0x04,
  RXParamSetupReq = 0x05,
  RXParamSetupAns = 0x05,
  DevStatusReq = 0x06,
  DevStatusAns = 0x06,
  NewChannelReq = 0x07,
  NewChannelAns = 0x07,
  RXTimingSetupReq = 0x08,
  RXTimingSetupAns = 0x08,
  TXParamSetupReq = 0x09,
  TXParamSetupAns = 0x09,
  DLChannelReq = 0x0a,
  DLChannelAns = 0x0a,
};

// The request name for 2..10, "CID(%d)" otherwise.
std::string String(CID cid);
inline std::string MarshalText(CID cid) { return String(cid); }
// 2..10 and the proprietary 0x80..0xff.
bool IsValidCID(CID cid);

// Dwell-time limit of TXParamSetupReq and of the band plans.
enum class DwellTime : int {
  NoLimit = 0,
  Limit400ms = 1,
};

// The payload of one MAC command (the bytes after the identifier).
class MACCommandPayload {
 public:
  virtual ~MACCommandPayload() = default;

  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  // Appends the encoding to out; on error nothing is appended.
  virtual Status AppendBinary(std::vector<std::uint8_t>& out) const = 0;
  virtual Status UnmarshalBinary(std::span<const std::uint8_t> data) = 0;
  virtual std::unique_ptr<MACCommandPayload> Clone() const = 0;
  virtual void AppendJSON(std::string& out) const = 0;

 protected:
  MACCommandPayload() = default;
  MACCommandPayload(const MACCommandPayload&) = default;
  MACCommandPayload& operator=(const MACCommandPayload&) = default;
};

template <typename Self>
class MACCommandPayloadOf : public MACCommandPayload {
 public:
  std::unique_ptr<MACCommandPayload> Clone() const override {
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }
};

struct LinkCheckAnsPayload final : MACCommandPayloadOf<LinkCheckAnsPayload> {
  static constexpr std::size_t kSize = 2;
  std::uint8_t Margin = 0;
  std::uint8_t GwCnt = 0;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const LinkCheckAnsPayload& o) const {
    return Margin == o.Margin && GwCnt == o.GwCnt;
  }
};

// One flag per channel of a 16-channel block.
struct ChMask {
  std::array<bool, 16> Channels{};

  bool& operator[](std::size_t i) { return Channels[i]; }
  bool operator[](std::size_t i) const { return Channels[i]; }

  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  void AppendJSON(std::string& out) const;
  bool operator==(const ChMask&) const = default;
};

struct Redundancy {
  std::uint8_t ChMaskCntl = 0;  // 0..7
  std::uint8_t NbRep = 0;       // 0..15

  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  Result<std::uint8_t> MarshalByte() const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  void AppendJSON(std::string& out) const;
  bool operator==(const Redundancy&) const = default;
};

struct LinkADRReqPayload final : MACCommandPayloadOf<LinkADRReqPayload> {
  static constexpr std::size_t kSize = 4;
  std::uint8_t DataRate = 0;  // 0..15
  std::uint8_t TXPower = 0;   // 0..15
  lorawan::ChMask ChMask;
  lorawan::Redundancy Redundancy;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const LinkADRReqPayload& o) const {
    return DataRate == o.DataRate && TXPower == o.TXPower && ChMask == o.ChMask &&
           Redundancy == o.Redundancy;
  }
};

struct LinkADRAnsPayload final : MACCommandPayloadOf<LinkADRAnsPayload> {
  static constexpr std::size_t kSize = 1;
  bool ChannelMaskACK = false;
  bool DataRateACK = false;
  bool PowerACK = false;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const LinkADRAnsPayload& o) const {
    return ChannelMaskACK == o.ChannelMaskACK && DataRateACK == o.DataRateACK &&
           PowerACK == o.PowerACK;
  }
};

struct DutyCycleReqPayload final : MACCommandPayloadOf<DutyCycleReqPayload> {
  static constexpr std::size_t kSize = 1;
  std::uint8_t MaxDCycle = 0;  // 0..15 or 255

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const DutyCycleReqPayload& o) const { return MaxDCycle == o.MaxDCycle; }
};

// RXParamSetupReq.
struct RX2SetupReqPayload final : MACCommandPayloadOf<RX2SetupReqPayload> {
  static constexpr std::size_t kSize = 4;
  std::uint32_t Frequency = 0;  // Hz
  lorawan::DLSettings DLSettings;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const RX2SetupReqPayload& o) const {
    return Frequency == o.Frequency && DLSettings == o.DLSettings;
  }
};

// RXParamSetupAns.
struct RX2SetupAnsPayload final : MACCommandPayloadOf<RX2SetupAnsPayload> {
  static constexpr std::size_t kSize = 1;
  bool ChannelACK = false;
  bool RX2DataRateACK = false;
  bool RX1DROffsetACK = false;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const RX2SetupAnsPayload& o) const {
    return ChannelACK == o.ChannelACK && RX2DataRateACK == o.RX2DataRateACK &&
           RX1DROffsetACK == o.RX1DROffsetACK;
  }
};

struct DevStatusAnsPayload final : MACCommandPayloadOf<DevStatusAnsPayload> {
  static constexpr std::size_t kSize = 2;
  std::uint8_t Battery = 0;
  std::int8_t Margin = 0;  // -32..31

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const DevStatusAnsPayload& o) const {
    return Battery == o.Battery && Margin == o.Margin;
  }
};

struct NewChannelReqPayload final : MACCommandPayloadOf<NewChannelReqPayload> {
  static constexpr std::size_t kSize = 5;
  std::uint8_t ChIndex = 0;
  std::uint32_t Freq = 0;  // Hz
  std::uint8_t MaxDR = 0;
  std::uint8_t MinDR = 0;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const NewChannelReqPayload& o) const {
    return ChIndex == o.ChIndex && Freq == o.Freq && MaxDR == o.MaxDR && MinDR == o.MinDR;
  }
};

struct NewChannelAnsPayload final : MACCommandPayloadOf<NewChannelAnsPayload> {
  static constexpr std::size_t kSize = 1;
  bool ChannelFrequencyOK = false;
  bool DataRateRangeOK = false;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const NewChannelAnsPayload& o) const {
    return ChannelFrequencyOK == o.ChannelFrequencyOK && DataRateRangeOK == o.DataRateRangeOK;
  }
};

struct RXTimingSetupReqPayload final : MACCommandPayloadOf<RXTimingSetupReqPayload> {
  static constexpr std::size_t kSize = 1;
  std::uint8_t Delay = 0;  // 0..15

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const RXTimingSetupReqPayload& o) const { return Delay == o.Delay; }
};

// The MaxEIRP values in dBm, by the 4-bit index that travels.
inline constexpr std::array<std::uint8_t, 16> kMaxEIRPTable = {8,  10, 12, 13, 14, 16, 18, 20,
                                                               21, 24, 26, 27, 29, 30, 33, 36};

struct TXParamSetupReqPayload final : MACCommandPayloadOf<TXParamSetupReqPayload> {
  static constexpr std::size_t kSize = 1;
  DwellTime DownlinkDwelltime = DwellTime::NoLimit;
  DwellTime UplinkDwellTime = DwellTime::NoLimit;
  std::uint8_t MaxEIRP = 0;  // dBm, one of kMaxEIRPTable

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const TXParamSetupReqPayload& o) const {
    return DownlinkDwelltime == o.DownlinkDwelltime && UplinkDwellTime == o.UplinkDwellTime &&
           MaxEIRP == o.MaxEIRP;
  }
};

struct DLChannelReqPayload final : MACCommandPayloadOf<DLChannelReqPayload> {
  static constexpr std::size_t kSize = 4;
  std::uint8_t ChIndex = 0;
  std::uint32_t Freq = 0;  // Hz

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const DLChannelReqPayload& o) const {
    return ChIndex == o.ChIndex && Freq == o.Freq;
  }
};

struct DLChannelAnsPayload final : MACCommandPayloadOf<DLChannelAnsPayload> {
  static constexpr std::size_t kSize = 1;
  bool UplinkFrequencyExists = false;
  bool ChannelFrequencyOK = false;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override;
  void AppendJSON(std::string& out) const override;
  bool operator==(const DLChannelAnsPayload& o) const {
    return UplinkFrequencyExists == o.UplinkFrequencyExists &&
           ChannelFrequencyOK == o.ChannelFrequencyOK;
  }
};

// One MAC command: identifier and optional payload. It is also a frame payload element, so a
// port-0 FRMPayload can hold commands.
class MACCommand final : public lorawan::Payload {
 public:
  lorawan::CID CID{};
  ClonePtr<MACCommandPayload> Payload;

  MACCommand() = default;
  explicit MACCommand(lorawan::CID cid, ClonePtr<MACCommandPayload> payload = nullptr)
      : CID(cid), Payload(std::move(payload)) {}

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) override;
  std::unique_ptr<lorawan::Payload> Clone() const override;
  void AppendJSON(std::string& out) const override;
  std::string_view TypeName() const override { return "*lorawan.MACCommand"; }

  // Commands are equal when they carry the same identifier and payload bytes, whatever payload
  // type holds them; a payload that does not encode equals one that fails with the same text.
  bool operator==(const MACCommand& o) const;
};

// A fresh payload of the registry entry for the direction and identifier, and its size.
struct MACPayloadAndSize {
  std::unique_ptr<MACCommandPayload> payload;
  std::size_t size = 0;
};

// Fails with "lorawan: payload unknown for uplink=%v and CID=%v" for a pair without entry.
Result<MACPayloadAndSize> GetMACPayloadAndSize(bool uplink, CID cid);
// The registry's payload size, 0 for a pair without entry.
std::size_t MACPayloadSize(bool uplink, CID cid);

// Decodes a run of command bytes for the direction and appends the commands to out. A command
// that does not decode ends the run with one warning on standard error and no error; a run cut
// short inside a command fails with "lorawan: not enough remaining bytes", keeping the commands
// appended before it.
Status DecodeMACCommands(bool uplink, std::span<const std::uint8_t> data,
                         std::vector<MACCommand>& out);

}  // namespace crv::lorawan
