#pragma once

// The gauge crv_handler_registered_devices: the devices of every store added (AddStore). A scrape
// reads the value of the last refresh and never touches Redis; the handler runs RefreshGauge on a
// worker at Init and every minute.

#include "metrics/refreshed_gauge.h"

namespace crv::core::handler::device {

class DeviceGauge : public metrics::RefreshedGauge {
 public:
  DeviceGauge();
};

}  // namespace crv::core::handler::device
