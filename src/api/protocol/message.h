#pragma once

#include "api/protocol/lorawan/lorawan.crv.h"
#include "api/protocol/protocol.crv.h"

namespace crv::api::protocol {

// Replaces any case by a LoRaWAN case holding a new, empty frame message, and returns that
// message for the caller to fill.
lorawan::Message& InitLoRaWAN(Message& m);

}  // namespace crv::api::protocol
