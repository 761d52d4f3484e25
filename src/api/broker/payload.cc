/*
 * Connects the broker messages to the frame codec. An UnmarshalPayload overload first tests the
 * message's LoRaWAN condition, where it has one, and then hands Payload and Message to
 * DecodePayload; the MarshalPayload overloads share one template around EncodePayload. A condition
 * that does not hold gives an ok status with Message untouched, so a caller must test Message as
 * well as the status.
 */
#include "api/broker/payload.h"

#include "api/protocol/frame.h"

namespace crv::api::broker {

namespace {

using protocol::DecodePayload;
using protocol::EncodePayload;

// No metadata is looked at here, so a message without LoRaWAN metadata is encoded too.
template <typename M>
crv::Status Encode(M& m) {
  return EncodePayload(m.Payload, m.Message);
}

}  // namespace

crv::Status UnmarshalPayload(UplinkMessage& m) {
  if (m.ProtocolMetadata.GetLoRaWAN() == nullptr) return {};
  return DecodePayload(m.Payload, m.Message);
}

crv::Status UnmarshalPayload(DownlinkMessage& m) {
  if (!m.DownlinkOption) return {};
  const auto* tx = m.DownlinkOption->ProtocolConfiguration.GetLoRaWAN();
  if (tx == nullptr) return {};
  // A data frame carries the low 16 bits of its counter: 70000 travels as 4464, and tx->FCnt lets
  // the codec restore 70000.
  return DecodePayload(m.Payload, m.Message, tx->FCnt);
}

crv::Status UnmarshalPayload(DeviceActivationResponse& m) {
  if (!m.DownlinkOption || m.DownlinkOption->ProtocolConfiguration.GetLoRaWAN() == nullptr) {
    return {};
  }
  return DecodePayload(m.Payload, m.Message);
}

crv::Status UnmarshalPayload(DeduplicatedUplinkMessage& m) {
  const auto* md = m.ProtocolMetadata.GetLoRaWAN();
  if (md == nullptr) return {};
  return DecodePayload(m.Payload, m.Message, md->FCnt);
}

crv::Status UnmarshalPayload(DeviceActivationRequest& m) {
  if (m.ProtocolMetadata.GetLoRaWAN() == nullptr) return {};
  return DecodePayload(m.Payload, m.Message);
}

crv::Status UnmarshalPayload(DeduplicatedDeviceActivationRequest& m) {
  if (m.ProtocolMetadata.GetLoRaWAN() == nullptr) return {};
  return DecodePayload(m.Payload, m.Message);
}

// With no condition to test, an unset payload reaches the codec and comes back as its error.
crv::Status UnmarshalPayload(ActivationChallengeRequest& m) {
  return DecodePayload(m.Payload, m.Message);
}

crv::Status UnmarshalPayload(ActivationChallengeResponse& m) {
  return DecodePayload(m.Payload, m.Message);
}

crv::Status MarshalPayload(UplinkMessage& m) { return Encode(m); }
crv::Status MarshalPayload(DownlinkMessage& m) { return Encode(m); }
crv::Status MarshalPayload(DeviceActivationResponse& m) { return Encode(m); }
crv::Status MarshalPayload(DeduplicatedUplinkMessage& m) { return Encode(m); }
crv::Status MarshalPayload(DeviceActivationRequest& m) { return Encode(m); }
crv::Status MarshalPayload(DeduplicatedDeviceActivationRequest& m) { return Encode(m); }
crv::Status MarshalPayload(ActivationChallengeRequest& m) { return Encode(m); }
crv::Status MarshalPayload(ActivationChallengeResponse& m) { return Encode(m); }

}  // namespace crv::api::broker
