/*
 * Encrypts and decrypts the payloads of LoRaWAN frames in two ways. Data frames are XORed with a
 * key stream made from counter blocks, so one transform serves both directions, and decryption
 * adds a parsing step for port 0. Join accepts pass through AES block by block together with the
 * MIC, which is therefore replaced along with the payload. The PHYPayload methods work on the
 * frame itself and first check that it holds the payload type they need.
 */
#include <algorithm>
#include <array>
#include <vector>

#include "lorawan/aes.h"
#include "lorawan/phy_payload.h"
#include "utils/errors/errors.h"

namespace crv::lorawan {
namespace {

using utils::errors::New;

// Frames are short: the key stream of up to this many blocks stays on the stack.
constexpr std::size_t kStackBlocks = 16;

// The size of blocks must be a multiple of 16, because a full block is written for each started
// one. Blocks differ only in their last byte, which counts from 1.
void FillCounterBlocks(std::span<std::uint8_t> blocks, bool uplink, const DevAddr& dev_addr,
                       std::uint32_t fcnt) {
  for (std::size_t k = 0; k * 16 < blocks.size(); ++k) {
    std::uint8_t* a = blocks.data() + 16 * k;
    std::fill_n(a, 16, 0);
    a[0] = 0x01;
    a[5] = uplink ? 0 : 1;
    // The address goes in least significant byte first, as in frames: 49be7df1 is written as f1 7d
    // be 49.
    std::reverse_copy(dev_addr.bytes.begin(), dev_addr.bytes.end(), a + 6);
    a[10] = static_cast<std::uint8_t>(fcnt);
    a[11] = static_cast<std::uint8_t>(fcnt >> 8);
    a[12] = static_cast<std::uint8_t>(fcnt >> 16);
    a[13] = static_cast<std::uint8_t>(fcnt >> 24);
    a[15] = static_cast<std::uint8_t>(k + 1);
  }
}

}  // namespace

Status EncryptFRMPayloadInPlace(const AES128Key& key, bool uplink, const DevAddr& dev_addr,
                                std::uint32_t fcnt, std::span<std::uint8_t> data) {
  if (data.empty()) return {};
  // Rounds up to whole blocks: 17 bytes need 2 blocks, and the last 15 bytes of that stream stay
  // unused.
  const std::size_t blocks = (data.size() + 15) / 16;
  std::array<std::uint8_t, kStackBlocks * 16> small;
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> stream;
  // The stack buffer starts uninitialised, which is fine as FillCounterBlocks writes each byte of
  // the span before AES reads it.
  if (blocks <= kStackBlocks) {
    stream = std::span(small.data(), blocks * 16);
  } else {
    large.resize(blocks * 16);
    stream = large;
  }
  FillCounterBlocks(stream, uplink, dev_addr, fcnt);
  CRV_RETURN_IF_ERROR(AESEncryptBlocks(key, stream, stream));
  // XOR comes last, so an AES error leaves data untouched. A second run with the same key,
  // direction, address and counter restores the input.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= stream[i];
  return {};
}

Result<std::vector<std::uint8_t>> EncryptFRMPayload(const AES128Key& key, bool uplink,
                                                    const DevAddr& dev_addr, std::uint32_t fcnt,
                                                    std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  CRV_RETURN_IF_ERROR(EncryptFRMPayloadInPlace(key, uplink, dev_addr, fcnt, out));
  return out;
}

namespace {

// Both directions share this transform. Whatever its elements were, a non-empty FRMPayload ends up
// as a single DataPayload on success.
Status TransformFRMPayload(const AES128Key& key, bool uplink, MACPayload& mac) {
  if (mac.FRMPayload.empty()) return {};
  const DevAddr& addr = mac.FHDR.DevAddr;
  const std::uint32_t fcnt = mac.FHDR.FCnt;
  // The usual shape, one DataPayload, is transformed where it lies.
  if (mac.FRMPayload.size() == 1) {
    if (auto* data = mac.FRMPayload[0].As<DataPayload>()) {
      return EncryptFRMPayloadInPlace(key, uplink, addr, fcnt, data->Bytes);
    }
  }
  std::vector<std::uint8_t> bytes;
  // Other shapes, such as a list of MAC commands, are first serialised into a separate buffer. The
  // elements are replaced only after both fallible steps, so an error keeps the old ones.
  CRV_RETURN_IF_ERROR(mac.AppendFRMPayload(bytes));
  CRV_RETURN_IF_ERROR(EncryptFRMPayloadInPlace(key, uplink, addr, fcnt, bytes));
  mac.FRMPayload.clear();
  mac.FRMPayload.emplace_back(std::make_unique<DataPayload>(std::move(bytes)));
  return {};
}

}  // namespace

Status PHYPayload::EncryptFRMPayload(const AES128Key& key) {
  auto* mac = MACPayload.As<lorawan::MACPayload>();
  if (mac == nullptr) return New("lorawan: MACPayload must be of type *MACPayload");
  return TransformFRMPayload(key, IsUplink(), *mac);
}

Status PHYPayload::DecryptFRMPayload(const AES128Key& key) {
  auto* mac = MACPayload.As<lorawan::MACPayload>();
  if (mac == nullptr) return New("lorawan: MACPayload must be of type *MACPayload");
  CRV_RETURN_IF_ERROR(TransformFRMPayload(key, IsUplink(), *mac));
  // Port 0 carries MAC commands, which can be parsed only from clear bytes. An error from here
  // comes after the payload has already been transformed.
  if (mac->FPort && *mac->FPort == 0) return mac->DecodeFRMPayloadToMACCommands(IsUplink());
  return {};
}

// The MIC must be set before this call, since it is encrypted as the last 4 bytes of the
// plaintext.
Status PHYPayload::EncryptJoinAcceptPayload(const AES128Key& key) {
  const auto* ja = MACPayload.As<JoinAcceptPayload>();
  if (ja == nullptr) return New("lorawan: MACPayload value must be of type *JoinAcceptPayload");
  std::vector<std::uint8_t> pt;
  pt.reserve(32);
  CRV_RETURN_IF_ERROR(ja->AppendBinary(pt));
  pt.insert(pt.end(), MIC.bytes.begin(), MIC.bytes.end());
  // A 12-byte body plus the MIC gives 16 bytes, and a 28-byte body with CFList gives 32.
  if (pt.size() % 16 != 0) return New("lorawan: plaintext must be a multiple of 16 bytes");
  // The network side runs the cipher backwards so that a device only needs AES encryption.
  if (!AESDecryptBlocks(key, pt, pt).ok()) {
    return New("lorawan: block-size of 16 bytes is expected");
  }
  // The tail of the ciphertext travels in the MIC field, so it must be copied out before the
  // resize drops it.
  std::copy(pt.end() - 4, pt.end(), MIC.bytes.begin());
  pt.resize(pt.size() - 4);
  MACPayload = std::make_unique<DataPayload>(std::move(pt));
  return {};
}

Status PHYPayload::DecryptJoinAcceptPayload(const AES128Key& key) {
  const auto* data = MACPayload.As<DataPayload>();
  if (data == nullptr) return New("lorawan: MACPayload must be of type *DataPayload");
  std::vector<std::uint8_t> ct;
  ct.reserve(data->Bytes.size() + 4);
  ct.insert(ct.end(), data->Bytes.begin(), data->Bytes.end());
  ct.insert(ct.end(), MIC.bytes.begin(), MIC.bytes.end());
  // The MIC alone adds 4 bytes, so passing this check means at least 16 bytes, and the tail copy
  // below stays in range.
  if (ct.size() % 16 != 0) return New("lorawan: plaintext must be a multiple of 16 bytes");
  if (!AESEncryptBlocks(key, ct, ct).ok()) {
    return New("lorawan: block-size of 16 bytes is expected");
  }
  std::copy(ct.end() - 4, ct.end(), MIC.bytes.begin());
  auto ja = std::make_unique<JoinAcceptPayload>();
  // The payload is replaced even if this parse fails, and the MIC already holds its decrypted
  // value; the caller gets the parse error.
  const Status s = ja->UnmarshalBinary(IsUplink(), std::span(ct).first(ct.size() - 4));
  MACPayload = std::move(ja);
  return s;
}

}  // namespace crv::lorawan
