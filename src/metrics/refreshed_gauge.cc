/*
 * Refresh sums outside the lock and stores the total in a shared atomic, which the collector
 * captures by itself and so can read without the gauge.
 */
#include "metrics/refreshed_gauge.h"

namespace crv::metrics {

RefreshedGauge::RefreshedGauge(const Opts& opts)
    : value_(std::make_shared<std::atomic<double>>(0)),
      collector_(std::make_shared<GaugeFunc>(
          opts, [v = value_] { return v->load(std::memory_order_relaxed); })) {}

void RefreshedGauge::AddSource(Source source) {
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(source));
}

void RefreshedGauge::Refresh() {
  std::vector<Source> sources;
  {
    std::lock_guard lock(mu_);
    // Copied, so that slow sources do not hold up AddSource.
    sources = sources_;
  }
  double sum = 0;
  for (const auto& s : sources) {
    if (auto n = s(); n.ok()) sum += static_cast<double>(*n);
  }
  value_->store(sum, std::memory_order_relaxed);
}

}  // namespace crv::metrics
