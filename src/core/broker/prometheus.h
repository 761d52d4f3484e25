#pragma once

// The broker's Prometheus metrics, registered in the default registry on first use, once per
// process however many brokers it makes.

#include "metrics/metrics.h"

namespace crv::core::broker {

struct PrometheusMetrics {
  metrics::Histogram& duplicates;  // candidate devices per uplink frame
  metrics::Histogram& mic_checks;  // MIC computations per matched frame
  metrics::Gauge& connected_routers;
  metrics::Gauge& connected_handlers;
};
PrometheusMetrics& Prometheus();

}  // namespace crv::core::broker
