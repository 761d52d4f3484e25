#pragma once

// The raw frame (`Payload`) and the decoded frame (`Message`) of the router's traffic messages:
// each fills one form from the other, and neither replaces a form that is held.

#include "api/router/router.crv.h"
#include "utils/errors/result.h"

namespace crv::api::router {

// Decodes Payload into Message when Message is absent and the protocol metadata (configuration
// for downlinks) holds the LoRaWAN case with its record. Uplinks and downlinks then put the full
// frame counter of that record back into a data frame's header, where it fits the frame's 16
// bits. A decoding failure is returned as the codec gives it; Message stays absent.
crv::Status UnmarshalPayload(UplinkMessage& m);
crv::Status UnmarshalPayload(DownlinkMessage& m);
crv::Status UnmarshalPayload(DeviceActivationRequest& m);

// Encodes Message into Payload when Payload was never set; "No LoRaWAN message to marshal" for a
// Message without a LoRaWAN frame, the codec's errors as they come. Payload stays unset then.
crv::Status MarshalPayload(UplinkMessage& m);
crv::Status MarshalPayload(DownlinkMessage& m);
crv::Status MarshalPayload(DeviceActivationRequest& m);

}  // namespace crv::api::router
