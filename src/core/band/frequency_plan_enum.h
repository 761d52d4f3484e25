#pragma once

// The plan names are those of the schema enumeration; everything in this folder reaches it
// through this header.
#include "api/protocol/lorawan/lorawan.crv.h"

namespace crv::core::band {

namespace schema = ::crv::api::protocol::lorawan;
using FrequencyPlanEnum = schema::FrequencyPlan;

}  // namespace crv::core::band
