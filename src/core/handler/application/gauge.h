#pragma once

// The gauge crv_handler_registered_applications: the applications of every store added
// (AddStore). A scrape reads the value of the last refresh and never touches Redis (a count scans
// every key); the handler runs RefreshGauge on a worker at Init and every minute.

#include "metrics/refreshed_gauge.h"

namespace crv::core::handler::application {

class ApplicationGauge : public metrics::RefreshedGauge {
 public:
  ApplicationGauge();
};

}  // namespace crv::core::handler::application
