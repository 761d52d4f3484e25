#pragma once

// The skeleton of the answer to a deduplicated uplink, which the network server completes.

#include "api/broker/broker.crv.h"

namespace crv::api::broker {

// Makes the response template present and renews it: a fresh protocol Message without a case, the
// uplink's EUIs where the uplink has them, its application and device IDs (also empty ones).
// The template's payload, downlink option and trace stay as they were. Returns the template.
DownlinkMessage& InitResponseTemplate(DeduplicatedUplinkMessage& m);

}  // namespace crv::api::broker
