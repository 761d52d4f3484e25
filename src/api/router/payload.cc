/*
 * Connects each router message to the shared frame codec by handing over its two forms. Success
 * alone does not prove that Message is filled, because without a LoRaWAN record decoding is
 * skipped.
 */
#include "api/router/payload.h"

#include "api/protocol/frame.h"

namespace crv::api::router {

using protocol::DecodePayload;
using protocol::EncodePayload;

crv::Status UnmarshalPayload(UplinkMessage& m) {
  const auto* md = m.ProtocolMetadata.GetLoRaWAN();
  if (md == nullptr) return {};
  return DecodePayload(m.Payload, m.Message, md->FCnt);
}

crv::Status UnmarshalPayload(DownlinkMessage& m) {
  const auto* tx = m.ProtocolConfiguration.GetLoRaWAN();
  if (tx == nullptr) return {};
  return DecodePayload(m.Payload, m.Message, tx->FCnt);
}

crv::Status UnmarshalPayload(DeviceActivationRequest& m) {
  if (m.ProtocolMetadata.GetLoRaWAN() == nullptr) return {};
  // No counter is passed, so a data frame carrying 1 keeps 1 even if the metadata says 65537.
  return DecodePayload(m.Payload, m.Message);
}

crv::Status MarshalPayload(UplinkMessage& m) { return EncodePayload(m.Payload, m.Message); }

crv::Status MarshalPayload(DownlinkMessage& m) { return EncodePayload(m.Payload, m.Message); }

crv::Status MarshalPayload(DeviceActivationRequest& m) {
  return EncodePayload(m.Payload, m.Message);
}

}  // namespace crv::api::router
