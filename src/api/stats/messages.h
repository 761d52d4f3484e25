#pragma once

#include "api/api.crv.h"
#include "api/stats/stats.h"
#include "metrics/meter/meter.h"

namespace crv::api::stats {

// The figures as the schema's statistics messages; absent parts stay absent.
::crv::api::SystemStats ToMessage(const SystemStats& s);
::crv::api::ComponentStats ToMessage(const ComponentStats& c);

// A meter's 1-, 5- and 15-minute rates, as status answers carry them.
::crv::api::Rates ToMessage(const metrics::meter::Meter::Snapshot& s);

// GetSystem and GetComponent of the process-wide collector, as messages.
::crv::api::SystemStats GetSystemMessage();
::crv::api::ComponentStats GetComponentMessage();

}  // namespace crv::api::stats
