#pragma once

// The rules that the LoRaWAN-layer messages check on arrival. Each returns the first failure as
// an invalid-argument error naming the field; a nested failure's text becomes the reason of the
// enclosing field's error.

#include "api/protocol/lorawan/device.crv.h"
#include "api/protocol/lorawan/lorawan.crv.h"
#include "utils/errors/result.h"

namespace crv::api::protocol::lorawan {

crv::Status Validate(const DeviceIdentifier& m);
crv::Status Validate(const Device& m);
crv::Status Validate(const Metadata& m);
crv::Status Validate(const TxConfiguration& m);
crv::Status Validate(const ActivationMetadata& m);
crv::Status Validate(const Message& m);
crv::Status Validate(const JoinRequestPayload& m);
crv::Status Validate(const JoinAcceptPayload& m);
crv::Status Validate(const MACPayload& m);

}  // namespace crv::api::protocol::lorawan
