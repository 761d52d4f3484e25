/*
 * Builds the broker's two histograms and two gauges, registers them, and returns the same struct
 * of references to their label-less series on every call.
 */
#include "core/broker/prometheus.h"

#include <memory>
#include <vector>

namespace crv::core::broker {

PrometheusMetrics& Prometheus() {
  // Concurrent first callers wait while the initializer runs once; the struct is never deleted, so
  // it can still be reached while other statics are destroyed.
  static PrometheusMetrics* m = [] {
    // Bounds are inclusive upper limits, as Prometheus defines them: a count of 3 falls under 4,
    // and 0 has a bucket of its own.
    const std::vector<double> buckets = {0, 1, 2, 4, 8, 16, 32, 64, 128};
    auto dup = std::make_shared<metrics::HistogramVec>(
        metrics::Opts{"crv", "broker", "message_duplicates", "Histogram of message duplicates."},
        std::vector<std::string>{}, buckets);
    auto mic = std::make_shared<metrics::HistogramVec>(
        metrics::Opts{"crv", "broker", "mic_checks", "Histogram of MIC checks."},
        std::vector<std::string>{}, buckets);
    auto routers = std::make_shared<metrics::GaugeVec>(
        metrics::Opts{"crv", "broker", "connected_routers", "Number of connected routers."});
    auto handlers = std::make_shared<metrics::GaugeVec>(
        metrics::Opts{"crv", "broker", "connected_handlers", "Number of connected handlers."});
    metrics::Registry& r = metrics::DefaultRegistry();
    r.MustRegister(dup);
    r.MustRegister(mic);
    r.MustRegister(routers);
    r.MustRegister(handlers);
    // The registry keeps the collectors for the process's life.
    return new PrometheusMetrics{dup->WithLabelValues(), mic->WithLabelValues(),
                                 routers->WithLabelValues(), handlers->WithLabelValues()};
  }();
  return *m;
}

}  // namespace crv::core::broker
