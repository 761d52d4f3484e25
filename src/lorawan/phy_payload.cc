/*
 * Converts radio frames between bytes, base64 text, JSON and objects. Decoding runs from the
 * outside in: PHYPayload reads the header byte, creates the payload variant for that frame type,
 * and hands it the bytes between header and MIC; MACPayload then splits them into header, options,
 * port and opaque payload. Encoding appends the parts to one shared buffer in the same order, and
 * the data-frame parts cut the buffer back to its starting size when they fail. The MIC is carried
 * along as stored, neither computed nor checked here. Port-0 payloads become MAC commands only in
 * a separate step.
 */
#include "lorawan/phy_payload.h"

#include <fmt/format.h>

#include <algorithm>

#include "lorawan/encoding.h"
#include "utils/errors/errors.h"

namespace crv::lorawan {
namespace {

using utils::errors::Errorf;
using utils::errors::New;

constexpr std::size_t kMaxFOptsLen = 15;
// Four address bytes, one control byte and two counter bytes.
constexpr std::size_t kFixedFHDR = 7;

// The address (little-endian on the air) and the counter of a header's first 7 bytes.
void ReadAddressAndCounter(std::span<const std::uint8_t> fhdr, DevAddr& addr, std::uint32_t& fcnt) {
  std::reverse_copy(fhdr.begin(), fhdr.begin() + 4, addr.bytes.begin());
  // Index 4, the control byte, is skipped. The bytes 02 00 give 2; the upper 16 bits of the
  // counter come out as 0, since they are not in the frame.
  fcnt = std::uint32_t{fhdr[5]} | std::uint32_t{fhdr[6]} << 8;
}

}  // namespace

std::string String(MType m) {
  switch (m) {
    case MType::JoinRequest:
      return "JoinRequest";
    case MType::JoinAccept:
      return "JoinAccept";
    case MType::UnconfirmedDataUp:
      return "UnconfirmedDataUp";
    case MType::UnconfirmedDataDown:
      return "UnconfirmedDataDown";
    case MType::ConfirmedDataUp:
      return "ConfirmedDataUp";
    case MType::ConfirmedDataDown:
      return "ConfirmedDataDown";
    case MType::RFU:
      return "RFU";
    case MType::Proprietary:
      return "Proprietary";
  }
  // Reached only by a value outside the enum: 9 gives "MType(9)".
  return fmt::format("MType({})", static_cast<unsigned>(m));
}

std::string String(Major m) {
  if (m == Major::LoRaWANR1) return "LoRaWANR1";
  return fmt::format("Major({})", static_cast<unsigned>(m));
}

// MHDR

std::uint8_t MHDR::Byte() const {
  // Masked to the field widths, so that an out-of-range value cannot spill into the other field.
  return static_cast<std::uint8_t>((static_cast<unsigned>(MType) & 0x07) << 5 |
                                   (static_cast<unsigned>(Major) & 0x03));
}

Result<std::vector<std::uint8_t>> MHDR::MarshalBinary() const {
  return std::vector<std::uint8_t>{Byte()};
}

Status MHDR::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() != 1) return New("lorawan: 1 byte of data is expected");
  // The shift leaves 0 to 7, so each decoded value has a name. For 0x40 the type is 2,
  // UnconfirmedDataUp. Bits 4 to 2 are not kept, and Byte() writes them as 0.
  MType = static_cast<lorawan::MType>(data[0] >> 5);
  Major = static_cast<lorawan::Major>(data[0] & 0x03);
  return {};
}

// FCtrl

Result<std::uint8_t> FCtrl::MarshalByte(std::size_t fopts_len) const {
  // The length shares its byte with the flags: 16 would set bit 4, which is FPending.
  if (fopts_len > kMaxFOptsLen) return New("lorawan: max value of FOptsLen is 15");
  auto b = static_cast<std::uint8_t>(fopts_len);
  if (FPending) b |= 0x10;
  if (ACK) b |= 0x20;
  if (ADRACKReq) b |= 0x40;
  if (ADR) b |= 0x80;
  return b;
}

Result<std::vector<std::uint8_t>> FCtrl::MarshalBinary() const {
  // Without a header there are no options to count, so the length bits are 0 here.
  CRV_ASSIGN_OR_RETURN(std::uint8_t b, MarshalByte());
  return std::vector<std::uint8_t>{b};
}

void FCtrl::UnmarshalByte(std::uint8_t b) {
  FPending = b & 0x10;
  ACK = b & 0x20;
  ADRACKReq = b & 0x40;
  ADR = b & 0x80;
}

Status FCtrl::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() != 1) return New("lorawan: 1 byte of data is expected");
  UnmarshalByte(data[0]);
  return {};
}

// FHDR

Result<std::uint8_t> FHDR::AppendFOpts(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  for (const MACCommand& cmd : FOpts) {
    if (auto s = cmd.AppendBinary(out); !s.ok()) {
      // Commands before the failing one are already in out; cutting back to start removes them and
      // keeps what the caller had written.
      out.resize(start);
      return s.error();
    }
  }
  // Measured in bytes, not commands, because that is what the control byte's length field holds.
  const std::size_t len = out.size() - start;
  if (len > kMaxFOptsLen) {
    out.resize(start);
    return New("lorawan: max number of FOpts bytes is 15");
  }
  return static_cast<std::uint8_t>(len);
}

Result<std::uint8_t> FHDR::FOptsLen() const {
  // The length is found by really encoding the options into a throwaway buffer, so it fails in the
  // same cases as the header encoding.
  std::vector<std::uint8_t> scratch;
  return AppendFOpts(scratch);
}

Status FHDR::AppendBinary(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  // The fixed bytes are reserved now and filled in below, because the control byte needs the
  // options' length, which is known only once they are encoded behind it.
  out.resize(start + 7);
  auto opts_len = AppendFOpts(out);
  if (!opts_len.ok()) {
    out.resize(start);
    return opts_len.error();
  }
  auto fctrl_byte = FCtrl.MarshalByte(*opts_len);
  if (!fctrl_byte.ok()) {
    out.resize(start);
    return fctrl_byte.error();
  }
  // Computed after AppendFOpts, which may have moved the vector's storage.
  std::uint8_t* p = out.data() + start;
  std::reverse_copy(DevAddr.bytes.begin(), DevAddr.bytes.end(), p);
  p[4] = *fctrl_byte;
  p[5] = static_cast<std::uint8_t>(FCnt);
  p[6] = static_cast<std::uint8_t>(FCnt >> 8);
  return {};
}

Result<std::vector<std::uint8_t>> FHDR::MarshalBinary() const {
  std::vector<std::uint8_t> out;
  CRV_RETURN_IF_ERROR(AppendBinary(out));
  return out;
}

Status FHDR::UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) {
  if (data.size() < kFixedFHDR) return New("lorawan: at least 7 bytes are expected");
  ReadAddressAndCounter(data, DevAddr, FCnt);
  FCtrl.UnmarshalByte(data[4]);
  // Everything after the fixed bytes is taken as options; the length bits of data[4] are not
  // consulted. The caller must therefore pass exactly 7 bytes plus the options, as
  // MACPayload::UnmarshalBinary does.
  return DecodeMACCommands(uplink, data.subspan(kFixedFHDR), FOpts);
}

std::optional<UplinkAddress> PeekUplinkAddress(std::span<const std::uint8_t> phy) {
  constexpr std::size_t kMIC = 4;
  // The minimum is 1 + 7 + 4 = 12 bytes, so the reads below stay in range.
  if (phy.size() < 1 + kFixedFHDR + kMIC) return std::nullopt;
  MHDR m;
  if (!m.UnmarshalBinary(phy.first(1)).ok()) return std::nullopt;
  // IsUplink would not do here: it also accepts join requests, which have no device address at
  // this place.
  if (m.MType != MType::UnconfirmedDataUp && m.MType != MType::ConfirmedDataUp) {
    return std::nullopt;
  }
  UplinkAddress out;
  ReadAddressAndCounter(phy.subspan(1), out.DevAddr, out.FCnt);
  return out;
}

// MACPayload

Status MACPayload::AppendFRMPayload(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  const bool port0 = FPort.has_value() && *FPort == 0;
  for (const auto& p : FRMPayload) {
    // Empty elements add no bytes and are no error.
    if (!p) continue;
    Status s;
    if (!port0 && p.As<MACCommand>() != nullptr) {
      s = New("lorawan: a MAC command is only allowed when FPort=0");
    } else {
      s = p->AppendBinary(out);
    }
    if (!s.ok()) {
      // Also takes back the elements that were encoded before this one.
      out.resize(start);
      return s;
    }
  }
  return {};
}

Status MACPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  CRV_RETURN_IF_ERROR(FHDR.AppendBinary(out));
  Status s;
  // A port without payload is valid and encodes as the port byte alone, but payload bytes without
  // a port could not be told apart when read. Port 0 is refused beside FOpts, since MAC commands
  // travel in one place or the other.
  if (!FPort) {
    if (!FRMPayload.empty()) s = New("lorawan: FPort must be set when FRMPayload is not empty");
  } else if (!FHDR.FOpts.empty() && *FPort == 0) {
    s = New("lorawan: FPort must not be 0 when FOpts are set");
  } else {
    out.push_back(*FPort);
    s = AppendFRMPayload(out);
  }
  // One cut covers a failure at each step above: the header, and the port byte if it was written,
  // go as well.
  if (!s.ok()) out.resize(start);
  return s;
}

Status MACPayload::UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) {
  const std::size_t len = data.size();
  if (len < 7) return New("lorawan: at least 7 bytes needed to decode FHDR");
  // The low four bits of the control byte are the options' length, needed before the header can be
  // cut out.
  const std::size_t n = data[4] & 0x0f;
  if (len < 7 + n) return New("lorawan: not enough bytes to decode FHDR");
  CRV_RETURN_IF_ERROR(FHDR.UnmarshalBinary(uplink, data.first(7 + n)));
  // The port sits at 7 + n and the payload starts at 8 + n. The 12 bytes F17DBE49 00 0200 01
  // 95437876 have n = 0, so the port is data[7] = 1 and four payload bytes follow. With exactly 7
  // + n bytes there is no port to read.
  if (len >= 8 + n) FPort = data[7 + n];
  if (len > 8 + n) {
    if (*FPort == 0 && n > 0) return New("lorawan: FPort must not be 0 when FOpts are set");
    FRMPayload.clear();
    auto payload = std::make_unique<DataPayload>();
    // Copied, so the payload does not depend on the input buffer's lifetime.
    payload->Bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(8 + n), data.end());
    FRMPayload.emplace_back(std::move(payload));
  }
  return {};
}

std::unique_ptr<Payload> MACPayload::Clone() const { return std::make_unique<MACPayload>(*this); }

void MACPayload::AppendJSON(std::string& out) const {
  out += "{\"fhdr\":{";
  internal::AppendJSONKey(out, "devAddr", true);
  internal::AppendJSONText(out, FHDR.DevAddr.String());
  out += ",\"fCtrl\":{";
  internal::AppendJSONKey(out, "adr", true);
  internal::AppendJSONBool(out, FHDR.FCtrl.ADR);
  internal::AppendJSONKey(out, "adrAckReq");
  internal::AppendJSONBool(out, FHDR.FCtrl.ADRACKReq);
  internal::AppendJSONKey(out, "ack");
  internal::AppendJSONBool(out, FHDR.FCtrl.ACK);
  internal::AppendJSONKey(out, "fPending");
  internal::AppendJSONBool(out, FHDR.FCtrl.FPending);
  out += '}';
  internal::AppendJSONKey(out, "fCnt");
  internal::AppendJSONUint(out, FHDR.FCnt);
  internal::AppendJSONKey(out, "fOpts");
  if (FHDR.FOpts.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < FHDR.FOpts.size(); ++i) {
      if (i > 0) out += ',';
      FHDR.FOpts[i].AppendJSON(out);
    }
    out += ']';
  }
  out += '}';
  internal::AppendJSONKey(out, "fPort");
  if (FPort) {
    internal::AppendJSONUint(out, *FPort);
  } else {
    out += "null";
  }
  internal::AppendJSONKey(out, "frmPayload");
  // An empty list shows as null when nothing was there, but as [] once port-0 decoding has rebuilt
  // it.
  if (FRMPayload.empty() && !frm_payload_rebuilt_) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < FRMPayload.size(); ++i) {
      if (i > 0) out += ',';
      if (FRMPayload[i]) {
        FRMPayload[i]->AppendJSON(out);
      } else {
        out += "null";
      }
    }
    out += ']';
  }
  out += '}';
}

Status MACPayload::DecodeFRMPayloadToMACCommands(bool uplink) {
  if (!FPort || *FPort != 0) {
    return New("lorawan: FPort must be 0 when calling decodeFRMPayloadToMACCommands");
  }
  if (FRMPayload.size() != 1) return New("lorawan: exactly 1 Payload was expected in FRMPayload");
  // This also stops a second call: after a first one that gave a single command, the element is a
  // MACCommand and no longer a DataPayload.
  auto* data = FRMPayload[0].As<DataPayload>();
  if (data == nullptr) {
    return Errorf("lorawan: expected *DataPayload, got {}",
                  FRMPayload[0] ? FRMPayload[0]->TypeName() : std::string_view("<nil>"));
  }
  // The bytes are moved out before clear(), which destroys the DataPayload that held them.
  const std::vector<std::uint8_t> bytes = std::move(data->Bytes);
  FRMPayload.clear();
  frm_payload_rebuilt_ = true;
  std::vector<MACCommand> commands;
  const Status s = DecodeMACCommands(uplink, bytes, commands);
  // The status is returned only after this loop, so commands that the decoder delivered before an
  // error are kept in FRMPayload.
  for (MACCommand& c : commands) {
    FRMPayload.emplace_back(std::make_unique<MACCommand>(std::move(c)));
  }
  return s;
}

// PHYPayload

Result<std::vector<std::uint8_t>> PHYPayload::MarshalBinary() const {
  if (!MACPayload) return New("lorawan: MACPayload should not be nil");
  std::vector<std::uint8_t> out;
  // Room for short frames without regrowth; it is no limit on the size.
  out.reserve(64);
  out.push_back(MHDR.Byte());
  CRV_RETURN_IF_ERROR(MACPayload->AppendBinary(out));
  // Written as stored, so SetMIC has to run after the last change to the frame and before this.
  out.insert(out.end(), MIC.bytes.begin(), MIC.bytes.end());
  return out;
}

Status PHYPayload::UnmarshalBinary(std::span<const std::uint8_t> data) {
  // One header byte and four MIC bytes; the payload between them may be empty at this point and is
  // then judged by its own decoder.
  if (data.size() < 5) return New("lorawan: at least 5 bytes needed to decode PHYPayload");
  CRV_RETURN_IF_ERROR(MHDR.UnmarshalBinary(data.first(1)));
  switch (MHDR.MType) {
    case MType::JoinRequest:
      MACPayload = std::make_unique<JoinRequestPayload>();
      break;
    case MType::JoinAccept:
      // A join accept is encrypted on the air, so its bytes are kept opaque until
      // DecryptJoinAcceptPayload.
      MACPayload = std::make_unique<DataPayload>();
      break;
    // The RFU and Proprietary types land here too and are read as data frames.
    default:
      MACPayload = std::make_unique<lorawan::MACPayload>();
      break;
  }
  // The header must be decoded first, because IsUplink() reads its type. Of a 17-byte frame, the
  // 12 bytes from index 1 go to the payload.
  CRV_RETURN_IF_ERROR(MACPayload->UnmarshalBinary(IsUplink(), data.subspan(1, data.size() - 5)));
  std::copy(data.end() - 4, data.end(), MIC.bytes.begin());
  return {};
}

Result<std::string> PHYPayload::MarshalText() const {
  CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> b, MarshalBinary());
  return internal::Base64Encode(b);
}

Status PHYPayload::UnmarshalText(std::string_view text) {
  // Wrapped lines are read too; a base64 fault comes back as the decoder reports it.
  CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> b,
                       utils::encoding::Base64Decode(text, utils::encoding::kBase64Padded));
  return UnmarshalBinary(b);
}

std::string PHYPayload::MarshalJSON() const {
  std::string out = "{\"mhdr\":{";
  internal::AppendJSONKey(out, "mType", true);
  internal::AppendJSONText(out, String(MHDR.MType));
  internal::AppendJSONKey(out, "major");
  internal::AppendJSONText(out, String(MHDR.Major));
  out += '}';
  internal::AppendJSONKey(out, "macPayload");
  if (MACPayload) {
    MACPayload->AppendJSON(out);
  } else {
    out += "null";
  }
  internal::AppendJSONKey(out, "mic");
  internal::AppendJSONText(out, MIC.String());
  out += '}';
  return out;
}

Status PHYPayload::DecodeFRMPayloadToMACCommands() {
  auto* mac = MACPayload.As<lorawan::MACPayload>();
  if (mac == nullptr) return New("lorawan: MACPayload must be of type *MACPayload");
  // The direction comes from the frame header, since the same command bytes can have different
  // layouts uplink and downlink.
  return mac->DecodeFRMPayloadToMACCommands(IsUplink());
}

}  // namespace crv::lorawan
