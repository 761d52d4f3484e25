/*
 * Computes a frame's 4-byte integrity code, then either stores it in the frame or compares it with
 * the stored one. Both paths go through CalculateAnyMIC, which picks the computation by the type
 * of the held payload and not by the frame type in the header. The chosen computation writes the
 * header byte and the encoded payload into a per-thread buffer and runs AES-CMAC over it; data
 * frames put a 16-byte block in front. The stored code is never part of the input.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <vector>

#include "lorawan/aes.h"
#include "lorawan/phy_payload.h"
#include "utils/errors/errors.h"

namespace crv::lorawan {
namespace {

using utils::errors::New;

// The message bytes of one code computation. A per-thread buffer keeps the check of every uplink
// free of allocations.
class Scratch {
 public:
  // Clearing drops the last computation's bytes but keeps their capacity. Two live instances on
  // one thread would share the same bytes, so a computation must finish with one before another is
  // made.
  Scratch() : buf_(Buffer()) { buf_.clear(); }
  ~Scratch() {
    // Swapping with an empty temporary gives the memory back, which clear() would not do, so one
    // large frame does not pin a large buffer to the thread.
    if (buf_.capacity() > 4096) std::vector<std::uint8_t>().swap(buf_);
  }
  std::vector<std::uint8_t>& get() { return buf_; }

 private:
  static std::vector<std::uint8_t>& Buffer() {
    thread_local std::vector<std::uint8_t> b;
    return b;
  }
  std::vector<std::uint8_t>& buf_;
};

Result<MIC> FirstFour(const AES128Key& key,
                      std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::array<std::uint8_t, 16> tag{};
  CRV_RETURN_IF_ERROR(AESCMAC(key, parts, tag));
  MIC mic;
  std::copy_n(tag.begin(), 4, mic.bytes.begin());
  return mic;
}

}  // namespace

Result<MIC> PHYPayload::CalculateMIC(const AES128Key& key) const {
  if (!MACPayload) return New("lorawan: MACPayload should not be empty");
  const auto* mac = MACPayload.As<lorawan::MACPayload>();
  if (mac == nullptr) return New("lorawan: MACPayload should be of type *MACPayload");
  return CalculateDataMIC(key, *mac);
}

Result<MIC> PHYPayload::CalculateDataMIC(const AES128Key& key,
                                         const lorawan::MACPayload& payload) const {
  const auto* mac = &payload;

  // B0 and the message in one buffer: the MAC then runs over a single contiguous input.
  Scratch scratch;
  std::vector<std::uint8_t>& buf = scratch.get();
  // The 16 bytes of B0 are reserved first and filled in last, because b0[15] needs the length of
  // the encoded message. The buffer was empty, so resize zeroes them and the bytes not set below
  // stay 0.
  buf.resize(16);
  buf.push_back(MHDR.Byte());
  CRV_RETURN_IF_ERROR(mac->AppendBinary(buf));

  // Taken only after the appends, since growing the vector may move its storage.
  std::uint8_t* b0 = buf.data();
  b0[0] = 0x49;
  b0[5] = IsUplink() ? 0 : 1;
  const auto& addr = mac->FHDR.DevAddr.bytes;
  std::reverse_copy(addr.begin(), addr.end(), b0 + 6);
  // The full 32-bit counter goes in, though the frame carries just its low half. After decoding,
  // the caller has to restore the upper bits or the codes will differ.
  const std::uint32_t fcnt = mac->FHDR.FCnt;
  b0[10] = static_cast<std::uint8_t>(fcnt);
  b0[11] = static_cast<std::uint8_t>(fcnt >> 8);
  b0[12] = static_cast<std::uint8_t>(fcnt >> 16);
  b0[13] = static_cast<std::uint8_t>(fcnt >> 24);
  // Length without B0: a 17-byte frame has 13 bytes before its MIC, so buf holds 29 and this byte
  // is 13.
  b0[15] = static_cast<std::uint8_t>(buf.size() - 16);
  return FirstFour(key, {buf});
}

Result<MIC> PHYPayload::CalculateJoinRequestMIC(const AES128Key& key) const {
  if (!MACPayload) return New("lorawan: MACPayload should not be empty");
  const auto* jr = MACPayload.As<JoinRequestPayload>();
  if (jr == nullptr) return New("lorawan: MACPayload should be of type *JoinRequestPayload");
  Scratch scratch;
  std::vector<std::uint8_t>& msg = scratch.get();
  msg.push_back(MHDR.Byte());
  CRV_RETURN_IF_ERROR(jr->AppendBinary(msg));
  return FirstFour(key, {msg});
}

Result<MIC> PHYPayload::CalculateJoinAcceptMIC(const AES128Key& key) const {
  if (!MACPayload) return New("lorawan: MACPayload should not be empty");
  // The code covers the clear join accept. An encrypted one is held as a DataPayload and fails
  // here.
  const auto* ja = MACPayload.As<JoinAcceptPayload>();
  if (ja == nullptr) return New("lorawan: MACPayload should be of type *JoinAcceptPayload");
  Scratch scratch;
  std::vector<std::uint8_t>& msg = scratch.get();
  msg.push_back(MHDR.Byte());
  CRV_RETURN_IF_ERROR(ja->AppendBinary(msg));
  return FirstFour(key, {msg});
}

Result<MIC> PHYPayload::CalculateAnyMIC(const AES128Key& key) const {
  // Data frames first: they are nearly all the traffic.
  if (const auto* mac = MACPayload.As<lorawan::MACPayload>()) return CalculateDataMIC(key, *mac);
  if (MACPayload.As<JoinRequestPayload>() != nullptr) return CalculateJoinRequestMIC(key);
  if (MACPayload.As<JoinAcceptPayload>() != nullptr) return CalculateJoinAcceptMIC(key);
  // Reached with no payload or with another variant, such as DataPayload; CalculateMIC then
  // returns the error that fits.
  return CalculateMIC(key);
}

Status PHYPayload::SetMIC(const AES128Key& key) {
  // An error returns here, before the assignment, so the stored code stays as it was.
  CRV_ASSIGN_OR_RETURN(lorawan::MIC mic, CalculateAnyMIC(key));
  MIC = mic;
  return {};
}

Result<bool> PHYPayload::ValidateMIC(const AES128Key& key) const {
  CRV_ASSIGN_OR_RETURN(lorawan::MIC mic, CalculateAnyMIC(key));
  // Constant time, so that the comparison tells nothing about how many bytes matched.
  return CRYPTO_memcmp(mic.bytes.data(), MIC.bytes.data(), mic.bytes.size()) == 0;
}

}  // namespace crv::lorawan
