#pragma once

// The raw frame (`Payload`) and the decoded frame (`Message`) of the broker messages: each fills
// one form from the other, and neither replaces a form that is held.

#include "api/broker/broker.crv.h"
#include "utils/errors/result.h"

namespace crv::api::broker {

// Decodes Payload into Message when Message is absent and the message's LoRaWAN metadata or
// configuration says it carries a LoRaWAN frame (for the challenges: always). The downlink and
// the deduplicated uplink then put their full frame counter back into a data frame's header.
// A decoding failure is returned as the codec gives it; Message stays absent.
crv::Status UnmarshalPayload(UplinkMessage& m);
crv::Status UnmarshalPayload(DownlinkMessage& m);
crv::Status UnmarshalPayload(DeviceActivationResponse& m);
crv::Status UnmarshalPayload(DeduplicatedUplinkMessage& m);
crv::Status UnmarshalPayload(DeviceActivationRequest& m);
crv::Status UnmarshalPayload(DeduplicatedDeviceActivationRequest& m);
crv::Status UnmarshalPayload(ActivationChallengeRequest& m);
crv::Status UnmarshalPayload(ActivationChallengeResponse& m);

// Encodes Message into Payload when Payload was never set; "No LoRaWAN message to marshal" for a
// Message without a LoRaWAN frame, the codec's errors as they come. Payload stays unset then.
crv::Status MarshalPayload(UplinkMessage& m);
crv::Status MarshalPayload(DownlinkMessage& m);
crv::Status MarshalPayload(DeviceActivationResponse& m);
crv::Status MarshalPayload(DeduplicatedUplinkMessage& m);
crv::Status MarshalPayload(DeviceActivationRequest& m);
crv::Status MarshalPayload(DeduplicatedDeviceActivationRequest& m);
crv::Status MarshalPayload(ActivationChallengeRequest& m);
crv::Status MarshalPayload(ActivationChallengeResponse& m);

}  // namespace crv::api::broker
