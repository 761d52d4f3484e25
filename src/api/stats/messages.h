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

// What every component's status starts with: the process's figures and the rates of its uplink,
// downlink and activation meters.
template <class Status, class Meters>
void FillCommon(Status& st, Meters& m) {
  st.System = GetSystemMessage();
  st.Component = GetComponentMessage();
  st.Uplink = ToMessage(m.uplink.Read());
  st.Downlink = ToMessage(m.downlink.Read());
  st.Activations = ToMessage(m.activations.Read());
}

}  // namespace crv::api::stats
