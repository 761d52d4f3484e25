/*
 * Translates LoRaWAN frames between the API's message types and the codec's, and runs the codec's
 * MIC and payload cryptography on API messages. Towards the codec, PHYPayload picks a Payload
 * overload by the message's case; the way back goes through FromCodec, which picks the case by
 * message type and either copies or moves the byte strings. The MIC functions convert the message,
 * let the codec work on that copy and take over only the outcome. EncryptFRMPayload avoids the
 * conversion for ordinary application data. The remaining functions prepare empty data messages
 * and map data rates.
 */
#include "api/protocol/lorawan/conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/types/data_rate.h"
#include "lorawan/join.h"
#include "utils/errors/errors.h"

namespace crv::api::protocol::lorawan {

namespace {

// A MAC-command payload the codec does not look into: the bytes as they were, both ways.
class RawCommandPayload final : public codec::MACCommandPayloadOf<RawCommandPayload> {
 public:
  explicit RawCommandPayload(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  Status AppendBinary(std::vector<std::uint8_t>& out) const override {
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return {};
  }
  Status UnmarshalBinary(std::span<const std::uint8_t> data) override {
    bytes_.assign(data.begin(), data.end());
    return {};
  }
  void AppendJSON(std::string& out) const override {
    // Only reached when a converted frame is printed: the bytes as a JSON array.
    out += '[';
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string(bytes_[i]);
    }
    out += ']';
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The command gets a payload object even when it has no bytes; that object then appends nothing
// when the frame is encoded.
codec::MACCommand ToCodec(const MACCommand& c) {
  return codec::MACCommand(static_cast<codec::CID>(c.CID),
                           std::make_unique<RawCommandPayload>(c.Payload));
}

// The byte strings of a codec frame are moved into the message when the frame is an rvalue.
template <bool kMove, typename T>
std::vector<std::uint8_t> TakeBytes(T& bytes) {
  // bytes is a reference, so without the explicit move the return would copy it.
  if constexpr (kMove) {
    return std::move(bytes);
  } else {
    return bytes;
  }
}

// T with the constness of P: a frame that is only read hands out read-only parts.
template <typename P, typename T>
using SameConst = std::conditional_t<std::is_const_v<P>, const T, T>;

// A null p and a payload of another kind both fail the cast and give a default MACPayload.
// FRMPayload is taken over only when it is a single DataPayload; in other forms, such as a list of
// several parts, it stays empty.
template <bool kMove, typename P>
MACPayload FromCodecMAC(P* p) {
  MACPayload out;
  auto* mac = dynamic_cast<SameConst<P, codec::MACPayload>*>(p);
  if (mac == nullptr) return out;
  auto& fhdr = out.FHDR;
  fhdr.DevAddr.bytes = mac->FHDR.DevAddr.bytes;
  fhdr.FCtrl.ADR = mac->FHDR.FCtrl.ADR;
  fhdr.FCtrl.ADRAckReq = mac->FHDR.FCtrl.ADRACKReq;
  fhdr.FCtrl.Ack = mac->FHDR.FCtrl.ACK;
  fhdr.FCtrl.FPending = mac->FHDR.FCtrl.FPending;
  fhdr.FCnt = mac->FHDR.FCnt;
  fhdr.FOpts.reserve(mac->FHDR.FOpts.size());
  for (const auto& cmd : mac->FHDR.FOpts) {
    MACCommand& c = fhdr.FOpts.emplace_back();
    c.CID = static_cast<std::uint32_t>(cmd.CID);
    // An encoding error is not reported: the command keeps what the codec appended (nothing).
    if (cmd.Payload) (void)cmd.Payload->AppendBinary(c.Payload);
  }
  // An absent port and port 0 both become 0, so the message alone does not tell them apart;
  // Payload decides by whether there are payload bytes.
  out.FPort = mac->FPort ? static_cast<std::int32_t>(*mac->FPort) : 0;
  if (mac->FRMPayload.size() == 1) {
    if (auto* data = mac->FRMPayload[0].template As<codec::DataPayload>()) {
      out.FRMPayload = TakeBytes<kMove>(data->Bytes);
    }
  }
  return out;
}

void FromCodecJoinAccept(const codec::JoinAcceptPayload& ja, JoinAcceptPayload& out) {
  out.AppNonce.bytes = ja.AppNonce.bytes;
  out.NetID.bytes = ja.NetID.bytes;
  out.DevAddr.bytes = ja.DevAddr.bytes;
  out.DLSettings.Rx1DROffset = ja.DLSettings.RX1DROffset;
  out.DLSettings.Rx2DR = ja.DLSettings.RX2DataRate;
  out.RxDelay = ja.RXDelay;
  if (ja.CFList) {
    auto& cf = out.CFList.emplace();
    cf.Freq.assign(ja.CFList->Frequencies.begin(), ja.CFList->Frequencies.end());
  }
}

// Accepts both forms the codec may hold: a parsed join accept, or the undecoded bytes. Another
// kind, or null, gives a default result.
template <bool kMove, typename P>
JoinAcceptPayload FromCodecJoinAccept(P* p) {
  JoinAcceptPayload out;
  if (auto* ja = dynamic_cast<const codec::JoinAcceptPayload*>(p)) {
    FromCodecJoinAccept(*ja, out);
  } else if (auto* data = dynamic_cast<SameConst<P, codec::DataPayload>*>(p)) {
    // The bytes as they travel; read as a clear join accept too, when they parse as one.
    codec::JoinAcceptPayload clear;
    // Whatever this parse yields, Payload prefers Encrypted to the clear fields, so converting
    // back gives the original bytes.
    if (clear.UnmarshalBinary(false, data->Bytes).ok()) FromCodecJoinAccept(clear, out);
    // Has to come after the parse, since with kMove the bytes leave data here.
    out.Encrypted = TakeBytes<kMove>(data->Bytes);
  }
  return out;
}

template <bool kMove, typename P>
Message FromCodec(P& p) {
  Message m;
  m.MHDR.MType = static_cast<MType>(p.MHDR.MType);
  m.MHDR.Major = static_cast<Major>(p.MHDR.Major);
  m.MIC.assign(p.MIC.bytes.begin(), p.MIC.bytes.end());
  // The message type alone chooses the case: 0 is a join request, 1 a join accept, 2 to 5 are data
  // frames. Other types keep only header and MIC.
  switch (static_cast<std::uint8_t>(p.MHDR.MType)) {
    case 0: {
      JoinRequestPayload jr;
      if (auto* c = p.MACPayload.template As<codec::JoinRequestPayload>()) {
        jr.AppEUI.bytes = c->AppEUI.bytes;
        jr.DevEUI.bytes = c->DevEUI.bytes;
        jr.DevNonce.bytes = c->DevNonce.bytes;
      }
      // Set even when the codec's payload was not a join request; the fields then have their
      // defaults.
      m.Payload = Message_JoinRequestPayload{runtime::Ptr<JoinRequestPayload>(std::move(jr))};
      break;
    }
    case 1:
      m.Payload = Message_JoinAcceptPayload{
          runtime::Ptr<JoinAcceptPayload>(FromCodecJoinAccept<kMove>(p.MACPayload.get()))};
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      m.Payload =
          Message_MACPayload{runtime::Ptr<MACPayload>(FromCodecMAC<kMove>(p.MACPayload.get()))};
      break;
    default:
      break;
  }
  return m;
}

template <typename Case>
std::unique_ptr<codec::Payload> CasePayload(const Case& c) {
  return Payload(c);
}

}  // namespace

// Null when the case holds nothing. The null travels into the codec frame, and the codec reports
// it on marshalling.
std::unique_ptr<codec::Payload> Payload(const Message_MACPayload& c) {
  if (!c.MACPayload) return nullptr;
  const MACPayload& in = *c.MACPayload;
  auto out = std::make_unique<codec::MACPayload>();
  out->FHDR.DevAddr = codec::DevAddr(in.FHDR.DevAddr.bytes);
  out->FHDR.FCtrl.ADR = in.FHDR.FCtrl.ADR;
  out->FHDR.FCtrl.ADRACKReq = in.FHDR.FCtrl.ADRAckReq;
  out->FHDR.FCtrl.ACK = in.FHDR.FCtrl.Ack;
  out->FHDR.FCtrl.FPending = in.FHDR.FCtrl.FPending;
  out->FHDR.FCnt = in.FHDR.FCnt;
  out->FHDR.FOpts.reserve(in.FHDR.FOpts.size());
  for (const auto& cmd : in.FHDR.FOpts) out->FHDR.FOpts.push_back(ToCodec(cmd));
  if (in.FPort > 0) out->FPort = static_cast<std::uint8_t>(in.FPort);
  if (!in.FRMPayload.empty()) {
    out->FRMPayload.emplace_back(std::make_unique<codec::DataPayload>(in.FRMPayload));
    // On the wire, payload bytes follow a port byte, so bytes without a positive port go out under
    // port 0. With neither, the port stays absent.
    if (!out->FPort) out->FPort = 0;
  }
  return out;
}

std::unique_ptr<codec::Payload> Payload(const Message_JoinRequestPayload& c) {
  if (!c.JoinRequestPayload) return nullptr;
  const JoinRequestPayload& in = *c.JoinRequestPayload;
  auto out = std::make_unique<codec::JoinRequestPayload>();
  out->AppEUI = codec::EUI64(in.AppEUI.bytes);
  out->DevEUI = codec::EUI64(in.DevEUI.bytes);
  out->DevNonce = codec::DevNonce(in.DevNonce.bytes);
  return out;
}

std::unique_ptr<codec::Payload> Payload(const Message_JoinAcceptPayload& c) {
  if (!c.JoinAcceptPayload) return nullptr;
  const JoinAcceptPayload& in = *c.JoinAcceptPayload;
  // The encrypted bytes win over the clear fields, which are not looked at when both are present.
  if (!in.Encrypted.empty()) return std::make_unique<codec::DataPayload>(in.Encrypted);
  auto out = std::make_unique<codec::JoinAcceptPayload>();
  out->AppNonce = codec::AppNonce(in.AppNonce.bytes);
  out->NetID = codec::NetID(in.NetID.bytes);
  out->DevAddr = codec::DevAddr(in.DevAddr.bytes);
  out->DLSettings.RX1DROffset = static_cast<std::uint8_t>(in.DLSettings.Rx1DROffset);
  out->DLSettings.RX2DataRate = static_cast<std::uint8_t>(in.DLSettings.Rx2DR);
  out->RXDelay = static_cast<std::uint8_t>(in.RxDelay);
  // The codec's list has exactly five channels; any other count is left out.
  if (in.CFList && in.CFList->Freq.size() == 5) {
    codec::CFList cf;
    std::copy(in.CFList->Freq.begin(), in.CFList->Freq.end(), cf.Frequencies.begin());
    out->CFList = cf;
  }
  return out;
}

codec::MACCommand CodecMACCommand(const MACCommand& c) { return ToCodec(c); }

codec::PHYPayload PHYPayload(const Message& m) {
  codec::PHYPayload p;
  p.MHDR.MType = static_cast<codec::MType>(static_cast<std::uint8_t>(m.MHDR.MType));
  p.MHDR.Major = static_cast<codec::Major>(static_cast<std::uint8_t>(m.MHDR.Major));
  // A message without a payload case still converts, with a null payload, so header and MIC remain
  // usable.
  p.MACPayload = std::visit(
      [](const auto& c) -> std::unique_ptr<codec::Payload> {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c)>, std::monostate>) {
          return nullptr;
        } else {
          return CasePayload(c);
        }
      },
      m.Payload);
  // Copies at most four bytes: a longer MIC is cut, and a shorter one leaves the remaining bytes
  // as the codec initialised them.
  std::copy_n(m.MIC.begin(), std::min<std::size_t>(4, m.MIC.size()), p.MIC.bytes.begin());
  return p;
}

// An encoding failure gives an empty vector and drops the reason; a caller that needs the error
// has to marshal the result of PHYPayload itself.
std::vector<std::uint8_t> PHYPayloadBytes(const Message& m) {
  auto bytes = PHYPayload(m).MarshalBinary();
  if (!bytes.ok()) return {};
  return std::move(bytes).value();
}

// The frame is only read and its byte strings are copied, so it can be used again.
Message MessageFromPHYPayload(const codec::PHYPayload& p) { return FromCodec<false>(p); }

// Byte strings are moved out of p, so its payload must not be relied on afterwards.
Message MessageFromPHYPayload(codec::PHYPayload&& p) { return FromCodec<true>(p); }

MACPayload MACPayloadFromPayload(const codec::Payload* p) { return FromCodecMAC<false>(p); }

JoinAcceptPayload JoinAcceptPayloadFromPayload(const codec::Payload* p) {
  return FromCodecJoinAccept<false>(p);
}

// Writes only m.MIC, and nothing when the codec fails. The LoRaWAN MIC of a data frame covers the
// encrypted payload, so call EncryptFRMPayload first; encrypting later makes the MIC stale.
crv::Status SetMIC(Message& m, const codec::AES128Key& key) {
  codec::PHYPayload p = PHYPayload(m);
  CRV_RETURN_IF_ERROR(p.SetMIC(key));
  m.MIC.assign(p.MIC.bytes.begin(), p.MIC.bytes.end());
  return {};
}

// The MIC of a data frame takes in the 32-bit counter, so FHDR.FCnt must hold the full value: a
// frame signed with 65537 does not match while the message says 1. A codec error passes through,
// whereas a mismatch becomes an invalid-argument error.
crv::Status ValidateMIC(const Message& m, const codec::AES128Key& key) {
  codec::PHYPayload p = PHYPayload(m);
  CRV_ASSIGN_OR_RETURN(bool match, p.ValidateMIC(key));
  if (!match) return utils::errors::NewErrInvalidArgument("Uplink", "Invalid MIC");
  return {};
}

// XORs the payload with a key stream made from key, direction, device address and counter, so
// these fields must be final before the call. A second call with the same values restores the
// plain bytes.
crv::Status EncryptFRMPayload(Message& m, const codec::AES128Key& key) {
  // The common case, a data frame with an application port, is transformed where it lies; the
  // codec's key stream and XOR leave the bytes alone on failure, as the general path does.
  auto type = static_cast<std::uint32_t>(m.MHDR.MType);
  if (auto* c = std::get_if<Message_MACPayload>(&m.Payload);
      c != nullptr && c->MACPayload && type >= 2 && type <= 5) {
    MACPayload& mac = *c->MACPayload;
    if (mac.FRMPayload.empty()) return {};
    // The mask follows the narrowing to 8 bits in Payload: 266 becomes port 10 and qualifies,
    // while 256 becomes 0 and takes the general path.
    if (mac.FPort > 0 && (mac.FPort & 0xFF) != 0) {
      // Types 2 and 4 are the unconfirmed and confirmed uplinks; the direction is part of the key
      // stream, so a wrong flag garbles the bytes.
      return codec::EncryptFRMPayloadInPlace(key, type == 2 || type == 4,
                                             codec::DevAddr(mac.FHDR.DevAddr.bytes), mac.FHDR.FCnt,
                                             mac.FRMPayload);
    }
  }
  codec::PHYPayload p = PHYPayload(m);
  CRV_RETURN_IF_ERROR(p.DecryptFRMPayload(key));
  // Only a data frame converts back to a MACPayload case; nothing but FRMPayload is taken over.
  auto* target = std::get_if<Message_MACPayload>(&m.Payload);
  auto codec_type = static_cast<std::uint8_t>(p.MHDR.MType);
  // Messages that are not data frames return here unchanged and without error.
  if (target == nullptr || !target->MACPayload || codec_type < 2 || codec_type > 5) return {};
  std::vector<std::uint8_t> frm;
  if (auto* mac = p.MACPayload.As<codec::MACPayload>(); mac && mac->FRMPayload.size() == 1) {
    if (auto* data = mac->FRMPayload[0].As<codec::DataPayload>()) frm = std::move(data->Bytes);
  }
  target->MACPayload->FRMPayload = std::move(frm);
  return {};
}

// The same XOR undoes itself, so decrypting needs no code of its own.
crv::Status DecryptFRMPayload(Message& m, const codec::AES128Key& key) {
  return EncryptFRMPayload(m, key);
}

namespace {
// Replaces any payload m had. The four zero bytes fill the MIC's place until SetMIC runs, and the
// returned reference is valid only while m keeps this payload.
MACPayload& InitData(Message& m, MType type) {
  m.MHDR.Major = Major::LORAWAN_R1;
  m.MIC.assign(4, 0);
  auto& c = m.Payload.emplace<Message_MACPayload>();
  c.MACPayload = runtime::Ptr<MACPayload>(MACPayload{});
  m.MHDR.MType = type;
  return *c.MACPayload;
}
}  // namespace

// Both start out unconfirmed; for a confirmed frame, change MHDR.MType afterwards.
MACPayload& InitUplink(Message& m) { return InitData(m, MType::UNCONFIRMED_UP); }
MACPayload& InitDownlink(Message& m) { return InitData(m, MType::UNCONFIRMED_DOWN); }

bool IsConfirmed(const Message& m) {
  return m.MHDR.MType == MType::CONFIRMED_UP || m.MHDR.MType == MType::CONFIRMED_DOWN;
}

// A parse failure is reported in out.error, with Modulation already set to LORA. A modulation
// other than the two handled gives an empty rate and no error.
LoRaWANDataRate GetLoRaWANDataRate(const Metadata& md) {
  LoRaWANDataRate out;
  switch (md.Modulation) {
    case Modulation::LORA: {
      out.data_rate.Modulation = "LORA";
      auto dr = core::types::ParseDataRate(md.DataRate);
      if (!dr.ok()) {
        out.error = dr.error();
        break;
      }
      out.data_rate.SpreadFactor = static_cast<int>(dr->SpreadingFactor);
      out.data_rate.Bandwidth = static_cast<int>(dr->Bandwidth);
      break;
    }
    case Modulation::FSK:
      out.data_rate.Modulation = "FSK";
      out.data_rate.BitRate = static_cast<int>(md.BitRate);
      break;
    default:
      break;
  }
  return out;
}

// Spread factor 7 with bandwidth 125 becomes "SF7BW125". Only the fields of the matching
// modulation are written, so an earlier BitRate stays when LORA is set; an unknown modulation
// changes nothing and still returns success.
crv::Status SetDataRate(TxConfiguration& tx, const codec::band::DataRate& dr) {
  if (dr.Modulation == "LORA") {
    tx.Modulation = Modulation::LORA;
    tx.DataRate = fmt::format("SF{}BW{}", dr.SpreadFactor, dr.Bandwidth);
  } else if (dr.Modulation == "FSK") {
    tx.Modulation = Modulation::FSK;
    tx.BitRate = static_cast<std::uint32_t>(dr.BitRate);
  }
  return {};
}

}  // namespace crv::api::protocol::lorawan
