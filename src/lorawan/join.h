#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorawan/identifiers.h"
#include "lorawan/payload.h"
#include "utils/errors/result.h"

namespace crv::lorawan {

// Downlink settings of a join accept and of RXParamSetupReq: one byte.
struct DLSettings {
  std::uint8_t RX2DataRate = 0;  // 0..15
  std::uint8_t RX1DROffset = 0;  // 0..7

  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  // The one encoded byte, or the range error.
  Result<std::uint8_t> MarshalByte() const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  // Reads the fields from the byte; bit 7 is ignored.
  void UnmarshalByte(std::uint8_t b);
  void AppendJSON(std::string& out) const;

  bool operator==(const DLSettings&) const = default;
};

// Five extra channel frequencies in Hz announced by a join accept; each a multiple of 100 and at
// most (2^24 - 1) * 100.
struct CFList {
  static constexpr std::size_t kSize = 16;
  std::array<std::uint32_t, 5> Frequencies{};

  std::uint32_t& operator[](std::size_t i) { return Frequencies[i]; }
  std::uint32_t operator[](std::size_t i) const { return Frequencies[i]; }

  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  Status AppendBinary(std::vector<std::uint8_t>& out) const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  void AppendJSON(std::string& out) const;

  bool operator==(const CFList&) const = default;
};

// The join request of a device: 18 bytes.
class JoinRequestPayload final : public Payload {
 public:
  static constexpr std::size_t kSize = 18;
  EUI64 AppEUI;
  EUI64 DevEUI;
  lorawan::DevNonce DevNonce;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  // The direction is ignored.
  Status UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) override;
  std::unique_ptr<Payload> Clone() const override;
  void AppendJSON(std::string& out) const override;
  std::string_view TypeName() const override { return "*lorawan.JoinRequestPayload"; }

  bool operator==(const JoinRequestPayload& o) const {
    return AppEUI == o.AppEUI && DevEUI == o.DevEUI && DevNonce == o.DevNonce;
  }
};

// The clear form of a join accept: 12 bytes, or 28 with a CFList.
class JoinAcceptPayload final : public Payload {
 public:
  lorawan::AppNonce AppNonce;
  lorawan::NetID NetID;
  lorawan::DevAddr DevAddr;
  lorawan::DLSettings DLSettings;
  std::uint8_t RXDelay = 0;  // 0..15 when encoded
  std::optional<lorawan::CFList> CFList;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  // The direction is ignored.
  Status UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) override;
  std::unique_ptr<Payload> Clone() const override;
  void AppendJSON(std::string& out) const override;
  std::string_view TypeName() const override { return "*lorawan.JoinAcceptPayload"; }

  bool operator==(const JoinAcceptPayload& o) const {
    return AppNonce == o.AppNonce && NetID == o.NetID && DevAddr == o.DevAddr &&
           DLSettings == o.DLSettings && RXDelay == o.RXDelay && CFList == o.CFList;
  }
};

}  // namespace crv::lorawan
