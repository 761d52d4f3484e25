#pragma once

// The checks a receiver runs on a broker message before it acts on it. Each returns the first
// failure; a failing decoded frame is reported as the invalid argument "Message" with the frame's
// failure as its reason.

#include "api/broker/broker.crv.h"
#include "utils/errors/result.h"

namespace crv::api::broker {

// Identifier, then GatewayID; the configurations are not checked here.
crv::Status Validate(const DownlinkOption& m);
// Only the decoded frame, when there is one.
crv::Status Validate(const UplinkMessage& m);
// DevID, AppID, the downlink option (required), the decoded frame.
crv::Status Validate(const DownlinkMessage& m);
// AppID, DevID, the response template (under "ResponseTemplate"), the decoded frame.
crv::Status Validate(const DeduplicatedUplinkMessage& m);
// The activation metadata (required), the decoded frame.
crv::Status Validate(const DeviceActivationRequest& m);
// Only the decoded frame: the network server fills the IDs.
crv::Status Validate(const DeduplicatedDeviceActivationRequest& m);
// Nothing to check.
crv::Status Validate(const ActivationChallengeRequest& m);
// AppID, then a non-empty HandlerID of any form.
crv::Status Validate(const ApplicationHandlerRegistration& m);

}  // namespace crv::api::broker
