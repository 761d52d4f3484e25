/*
 * Builds the by-value encoding of a payload on top of its AppendBinary, and implements the opaque
 * variant, whose bytes are stored and written back unchanged.
 */
#include "lorawan/payload.h"

#include "lorawan/encoding.h"

namespace crv::lorawan {

Result<std::vector<std::uint8_t>> Payload::MarshalBinary() const {
  std::vector<std::uint8_t> out;
  CRV_RETURN_IF_ERROR(AppendBinary(out));
  return out;
}

Status DataPayload::AppendBinary(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), Bytes.begin(), Bytes.end());
  return {};
}

Status DataPayload::UnmarshalBinary(bool /*uplink*/, std::span<const std::uint8_t> data) {
  Bytes.assign(data.begin(), data.end());
  return {};
}

std::unique_ptr<Payload> DataPayload::Clone() const { return std::make_unique<DataPayload>(*this); }

void DataPayload::AppendJSON(std::string& out) const {
  // Base64 text has no characters that JSON must escape, so it can stand between the quotes as it
  // is.
  out += "{\"bytes\":\"";
  internal::AppendBase64(out, Bytes);
  out += "\"}";
}

}  // namespace crv::lorawan
