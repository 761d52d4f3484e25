#pragma once

// The LoRaWAN 1.0 radio frame (PHYPayload) and the data-frame payload inside it, with their binary,
// text and JSON forms, the message integrity code and the FRMPayload and join-accept ciphers. The
// join messages are in join.h, the MAC commands in mac_commands.h.
//
//   lorawan::PHYPayload frame;
//   CRV_RETURN_IF_ERROR(frame.UnmarshalBinary(bytes));
//   CRV_ASSIGN_OR_RETURN(bool valid, frame.ValidateMIC(nwk_s_key));
//   if (valid) CRV_RETURN_IF_ERROR(frame.DecryptFRMPayload(app_s_key));

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorawan/identifiers.h"
#include "lorawan/join.h"
#include "lorawan/mac_commands.h"
#include "lorawan/payload.h"
#include "utils/errors/result.h"

namespace crv::lorawan {

enum class MType : std::uint8_t {
  JoinRequest = 0,
  JoinAccept = 1,
  UnconfirmedDataUp = 2,
  UnconfirmedDataDown = 3,
  ConfirmedDataUp = 4,
  ConfirmedDataDown = 5,
  RFU = 6,
  Proprietary = 7,
};

enum class Major : std::uint8_t {
  LoRaWANR1 = 0,
};

// "JoinRequest" ... "Proprietary", "MType(%d)" above 7.
std::string String(MType m);
inline std::string MarshalText(MType m) { return String(m); }
// "LoRaWANR1", "Major(%d)" otherwise.
std::string String(Major m);
inline std::string MarshalText(Major m) { return String(m); }

// Frame types 0, 2 and 4 travel uplink; all others count as downlink.
constexpr bool IsUplink(MType m) {
  return m == MType::JoinRequest || m == MType::UnconfirmedDataUp || m == MType::ConfirmedDataUp;
}

struct MHDR {
  lorawan::MType MType = MType::JoinRequest;
  lorawan::Major Major = Major::LoRaWANR1;

  // Frame type in bits 7-5, major version in bits 1-0.
  std::uint8_t Byte() const;
  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);

  friend bool operator==(const MHDR&, const MHDR&) = default;
};

// The flags of the frame control byte. Its low four bits, the FOpts length, belong to the header
// (FHDR::FOptsLen), which derives them from the options it holds.
struct FCtrl {
  bool ADR = false;
  bool ADRACKReq = false;
  bool ACK = false;
  bool FPending = false;

  // The byte with fopts_len in bits 3-0; a length above 15 fails.
  Result<std::uint8_t> MarshalByte(std::size_t fopts_len = 0) const;
  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  // Reads the flags; the length bits are left to the header.
  void UnmarshalByte(std::uint8_t b);

  friend bool operator==(const FCtrl&, const FCtrl&) = default;
};

struct FHDR {
  lorawan::DevAddr DevAddr;
  lorawan::FCtrl FCtrl;
  std::uint32_t FCnt = 0;  // only the low 16 bits travel
  std::vector<MACCommand> FOpts;

  // The number of FOpts bytes the header encodes, or the error that stops the encoding.
  Result<std::uint8_t> FOptsLen() const;

  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  Status AppendBinary(std::vector<std::uint8_t>& out) const;
  // data is the 7 header bytes and the FOpts bytes; decoded commands are appended to FOpts.
  Status UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data);

  friend bool operator==(const FHDR&, const FHDR&) = default;

 private:
  // Appends the encoded options and gives their length; on error nothing is appended.
  Result<std::uint8_t> AppendFOpts(std::vector<std::uint8_t>& out) const;
};

// A data uplink's device address and counter bits, for a caller that routes a frame before it
// decodes it. Read without decoding; none for another frame type or for a frame too short to hold
// its MHDR, the fixed header fields and a MIC.
struct UplinkAddress {
  lorawan::DevAddr DevAddr;
  std::uint32_t FCnt = 0;
};
std::optional<UplinkAddress> PeekUplinkAddress(std::span<const std::uint8_t> phy);

// The payload of a data frame.
class MACPayload final : public Payload {
 public:
  lorawan::FHDR FHDR;
  std::optional<std::uint8_t> FPort;
  std::vector<ClonePtr<Payload>> FRMPayload;

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  Status UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) override;
  std::unique_ptr<Payload> Clone() const override;
  void AppendJSON(std::string& out) const override;
  std::string_view TypeName() const override { return "*lorawan.MACPayload"; }

  // Appends the FRMPayload elements' encodings; MAC commands only with FPort 0.
  Status AppendFRMPayload(std::vector<std::uint8_t>& out) const;
  // Replaces the one DataPayload of a port-0 FRMPayload by the MAC commands it holds.
  Status DecodeFRMPayloadToMACCommands(bool uplink);

 private:
  // Set when port-0 decoding rebuilt the list, which then shows as a list even when empty.
  bool frm_payload_rebuilt_ = false;
};

// A LoRaWAN 1.0 radio frame.
class PHYPayload {
 public:
  lorawan::MHDR MHDR;
  ClonePtr<Payload> MACPayload;
  lorawan::MIC MIC;

  bool IsUplink() const { return lorawan::IsUplink(MHDR.MType); }

  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  Status UnmarshalBinary(std::span<const std::uint8_t> data);
  // Standard base64 of the binary form.
  Result<std::string> MarshalText() const;
  Status UnmarshalText(std::string_view text);
  std::string MarshalJSON() const;

  // Port-0 decoding of the data frame's FRMPayload with the frame's direction.
  Status DecodeFRMPayloadToMACCommands();

  // Computes the code that fits the payload variant and stores it.
  Status SetMIC(const AES128Key& key);
  // True when the stored code matches; a mismatch is no error. The comparison takes constant time.
  Result<bool> ValidateMIC(const AES128Key& key) const;
  Status EncryptFRMPayload(const AES128Key& key);
  // Decrypts; with FPort 0 the clear bytes are then read as MAC commands.
  Status DecryptFRMPayload(const AES128Key& key);
  // Turns a clear JoinAcceptPayload (whose MIC is set) into its encrypted DataPayload and MIC.
  Status EncryptJoinAcceptPayload(const AES128Key& key);
  // Turns the encrypted DataPayload back into a JoinAcceptPayload and its MIC.
  Status DecryptJoinAcceptPayload(const AES128Key& key);

 private:
  Result<lorawan::MIC> CalculateMIC(const AES128Key& key) const;
  Result<lorawan::MIC> CalculateDataMIC(const AES128Key& key, const lorawan::MACPayload& mac) const;
  Result<lorawan::MIC> CalculateJoinRequestMIC(const AES128Key& key) const;
  Result<lorawan::MIC> CalculateJoinAcceptMIC(const AES128Key& key) const;
  Result<lorawan::MIC> CalculateAnyMIC(const AES128Key& key) const;
};

// The FRMPayload cipher of LoRaWAN 1.0 (its own inverse) over raw bytes, with the full 32-bit
// frame counter.
Result<std::vector<std::uint8_t>> EncryptFRMPayload(const AES128Key& key, bool uplink,
                                                    const DevAddr& dev_addr, std::uint32_t fcnt,
                                                    std::span<const std::uint8_t> data);
// The same in place.
Status EncryptFRMPayloadInPlace(const AES128Key& key, bool uplink, const DevAddr& dev_addr,
                                std::uint32_t fcnt, std::span<std::uint8_t> data);

}  // namespace crv::lorawan
