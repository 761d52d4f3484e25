/*
 * Converts join requests and join accepts between their fields, their wire bytes and JSON text.
 * Identifiers are held in the reverse of their wire order, so both binary directions flip them,
 * while JSON prints them as stored. Encoding checks ranges and leaves the output vector at its old
 * length on failure; decoding checks only the length. A join accept hands its settings byte and
 * its optional frequency list to DLSettings and CFList, which can also be encoded alone.
 */
#include "lorawan/join.h"

#include <algorithm>

#include "lorawan/encoding.h"
#include "utils/errors/errors.h"

namespace crv::lorawan {
namespace {

using utils::errors::New;

// Largest value that fits a 3-byte field. Counted in hundreds of Hz it stands for 1677721500 Hz,
// so decoding, which multiplies by 100, cannot overflow 32 bits.
constexpr std::uint32_t kMaxHundreds = (1u << 24) - 1;

// Appends after whatever the vector already holds, last array byte first: 01 02 03 goes out as 03
// 02 01.
template <std::size_t N>
void AppendReversed(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& b) {
  out.insert(out.end(), b.rbegin(), b.rend());
}

// Inverse of AppendReversed. The caller must have checked that N bytes are readable at p.
template <std::size_t N>
void ReadReversed(const std::uint8_t* p, std::array<std::uint8_t, N>& b) {
  std::reverse_copy(p, p + N, b.begin());
}

template <std::size_t N>
void AppendHexJSON(std::string& out, const std::array<std::uint8_t, N>& b) {
  out += '"';
  utils::encoding::AppendHex(out, b);
  out += '"';
}

}  // namespace

Result<std::uint8_t> DLSettings::MarshalByte() const {
  // Both limits must hold before packing: a larger data rate would spill into the offset bits, and
  // a larger offset into bit 7. The two fields then share no bits, so XOR acts as OR: data rate 2
  // and offset 3 give 0x32.
  if (RX2DataRate > 15) return New("lorawan: max value of RX2DataRate is 15");
  if (RX1DROffset > 7) return New("lorawan: max value of RX1DROffset is 7");
  return static_cast<std::uint8_t>(RX2DataRate ^ (RX1DROffset << 4));
}

Result<std::vector<std::uint8_t>> DLSettings::MarshalBinary() const {
  CRV_ASSIGN_OR_RETURN(std::uint8_t b, MarshalByte());
  return std::vector<std::uint8_t>{b};
}

void DLSettings::UnmarshalByte(std::uint8_t b) {
  RX2DataRate = b & 0x0f;
  RX1DROffset = (b >> 4) & 0x07;
}

Status DLSettings::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() != 1) return New("lorawan: 1 byte of data is expected");
  UnmarshalByte(data[0]);
  return {};
}

void DLSettings::AppendJSON(std::string& out) const {
  out += '{';
  internal::AppendJSONKey(out, "rx2DataRate", true);
  internal::AppendJSONUint(out, RX2DataRate);
  internal::AppendJSONKey(out, "rx1DROffset");
  internal::AppendJSONUint(out, RX1DROffset);
  out += '}';
}

Status CFList::AppendBinary(std::vector<std::uint8_t>& out) const {
  // Encoding goes into a local buffer so that a bad frequency at any position leaves out
  // untouched. Five 3-byte entries fill 15 bytes, and the zero initialisation supplies the
  // sixteenth.
  std::array<std::uint8_t, kSize> b{};
  for (std::size_t i = 0; i < Frequencies.size(); ++i) {
    const std::uint32_t f = Frequencies[i];
    // The multiple is tested before the range, so a value that breaks both rules reports the
    // multiple. 867100000 Hz passes both and is stored as 8671000, bytes 18 4f 84.
    if (f % 100 != 0) return New("lorawan: frequency must be a multiple of 100");
    if (f / 100 > kMaxHundreds) return New("lorawan: max value of frequency is 2^24-1");
    internal::PutUint24(&b[3 * i], f / 100);
  }
  out.insert(out.end(), b.begin(), b.end());
  return {};
}

Result<std::vector<std::uint8_t>> CFList::MarshalBinary() const {
  std::vector<std::uint8_t> out;
  CRV_RETURN_IF_ERROR(AppendBinary(out));
  return out;
}

Status CFList::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() != kSize) return New("lorawan: 16 bytes of data are expected");
  for (std::size_t i = 0; i < Frequencies.size(); ++i) {
    Frequencies[i] = internal::Uint24(&data[3 * i]) * 100;
  }
  return {};
}

void CFList::AppendJSON(std::string& out) const {
  out += '[';
  for (std::size_t i = 0; i < Frequencies.size(); ++i) {
    if (i > 0) out += ',';
    internal::AppendJSONUint(out, Frequencies[i]);
  }
  out += ']';
}

Status JoinRequestPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  AppendReversed(out, AppEUI.bytes);
  AppendReversed(out, DevEUI.bytes);
  AppendReversed(out, DevNonce.bytes);
  return {};
}

Status JoinRequestPayload::UnmarshalBinary(bool /*uplink*/, std::span<const std::uint8_t> data) {
  // The exact length check is what makes the fixed offsets 0, 8 and 16 below valid.
  if (data.size() != kSize) return New("lorawan: 18 bytes of data are expected");
  ReadReversed(&data[0], AppEUI.bytes);
  ReadReversed(&data[8], DevEUI.bytes);
  ReadReversed(&data[16], DevNonce.bytes);
  return {};
}

std::unique_ptr<Payload> JoinRequestPayload::Clone() const {
  return std::make_unique<JoinRequestPayload>(*this);
}

void JoinRequestPayload::AppendJSON(std::string& out) const {
  out += '{';
  internal::AppendJSONKey(out, "appEUI", true);
  AppendHexJSON(out, AppEUI.bytes);
  internal::AppendJSONKey(out, "devEUI");
  AppendHexJSON(out, DevEUI.bytes);
  internal::AppendJSONKey(out, "devNonce");
  AppendHexJSON(out, DevNonce.bytes);
  out += '}';
}

Status JoinAcceptPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  // Checked before anything is appended, so this return needs no rollback.
  if (RXDelay > 15) return New("lorawan: the max value of RXDelay is 15");
  const std::size_t start = out.size();
  AppendReversed(out, AppNonce.bytes);
  AppendReversed(out, NetID.bytes);
  AppendReversed(out, DevAddr.bytes);
  auto dl = DLSettings.MarshalByte();
  if (!dl.ok()) {
    // The identifiers are already in out by now; cutting back to start keeps the caller's earlier
    // bytes and drops only this payload's.
    out.resize(start);
    return dl.error();
  }
  out.push_back(*dl);
  out.push_back(RXDelay);
  if (CFList) {
    if (auto s = CFList->AppendBinary(out); !s.ok()) {
      out.resize(start);
      return s;
    }
  }
  return {};
}

Status JoinAcceptPayload::UnmarshalBinary(bool /*uplink*/, std::span<const std::uint8_t> data) {
  // The length alone tells whether a list follows: 12 fixed bytes, plus 16 for the list.
  if (data.size() != 12 && data.size() != 28) {
    return New("lorawan: 12 or 28 bytes of data are expected (28 bytes if CFList is present)");
  }
  ReadReversed(&data[0], AppNonce.bytes);
  ReadReversed(&data[3], NetID.bytes);
  ReadReversed(&data[6], DevAddr.bytes);
  DLSettings.UnmarshalByte(data[10]);
  RXDelay = data[11];
  if (data.size() == 28) {
    // The qualified name is needed because the member CFList hides the type here. Decoding into a
    // local means the member is assigned only after success.
    lorawan::CFList list;
    CRV_RETURN_IF_ERROR(list.UnmarshalBinary(data.subspan(12)));
    CFList = list;
  }
  return {};
}

std::unique_ptr<Payload> JoinAcceptPayload::Clone() const {
  return std::make_unique<JoinAcceptPayload>(*this);
}

void JoinAcceptPayload::AppendJSON(std::string& out) const {
  out += '{';
  internal::AppendJSONKey(out, "appNonce", true);
  AppendHexJSON(out, AppNonce.bytes);
  internal::AppendJSONKey(out, "netID");
  AppendHexJSON(out, NetID.bytes);
  internal::AppendJSONKey(out, "devAddr");
  AppendHexJSON(out, DevAddr.bytes);
  internal::AppendJSONKey(out, "dlSettings");
  DLSettings.AppendJSON(out);
  internal::AppendJSONKey(out, "rxDelay");
  internal::AppendJSONUint(out, RXDelay);
  internal::AppendJSONKey(out, "cFlist");
  if (CFList) {
    CFList->AppendJSON(out);
  } else {
    // The key is written even without a list, so readers always find cFlist.
    out += "null";
  }
  out += '}';
}

}  // namespace crv::lorawan
