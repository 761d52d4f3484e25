#pragma once

// The checks the handler runs on management requests and simulated uplinks, and the network
// server on every join answer. Each returns the first failure, of the invalid-argument kind.

#include "api/handler/handler.crv.h"
#include "utils/errors/result.h"

namespace crv::api::handler {

crv::Status Validate(const ApplicationIdentifier& m);
// Only the application ID.
crv::Status Validate(const Application& m);
crv::Status Validate(const DeviceIdentifier& m);
// The IDs, then the LoRaWAN device (required) under "Device"; the IDs inside the LoRaWAN device
// are checked for their form only, not against the registration's.
crv::Status Validate(const Device& m);
crv::Status Validate(const Device_LoRaWANDevice& c);
// The IDs; payload and port are free.
crv::Status Validate(const SimulatedUplinkMessage& m);
// The downlink option, the activation metadata (each under "Invalid <field>: "), then the
// decoded frame when there is one.
crv::Status Validate(const DeviceActivationResponse& m);

}  // namespace crv::api::handler
