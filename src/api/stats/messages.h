#pragma once

#include "api/api.crv.h"
#include "api/stats/stats.h"

namespace crv::api::stats {

// The figures as the schema's statistics messages; absent parts stay absent.
::crv::api::SystemStats ToMessage(const SystemStats& s);
::crv::api::ComponentStats ToMessage(const ComponentStats& c);

// GetSystem and GetComponent of the process-wide collector, as messages.
::crv::api::SystemStats GetSystemMessage();
::crv::api::ComponentStats GetComponentMessage();

}  // namespace crv::api::stats
