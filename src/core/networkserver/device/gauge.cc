/*
 * Sums the stores' device counts into one atomic, which the collector's callback reads without
 * taking the mutex.
 */
#include "core/networkserver/device/gauge.h"

namespace crv::core::networkserver::device {

// The callback holds the atomic itself, not the gauge, so a collector that outlives the gauge
// still reads valid memory.
DeviceGauge::DeviceGauge()
    : value_(std::make_shared<std::atomic<double>>(0)),
      collector_(std::make_shared<metrics::GaugeFunc>(
          metrics::Opts{.Namespace = "crv",
                        .Subsystem = "networkserver",
                        .Name = "registered_devices",
                        .Help = "Registered devices."},
          [v = value_] { return v->load(std::memory_order_relaxed); })) {}

void DeviceGauge::AddStore(std::shared_ptr<Store> store) {
  std::lock_guard lock(mu_);
  stores_.push_back(std::move(store));
}

void DeviceGauge::RefreshGauge() {
  std::vector<std::shared_ptr<Store>> stores;
  {
    // Copying the list keeps the lock off the blocking counts below.
    std::lock_guard lock(mu_);
    stores = stores_;
  }
  double sum = 0;
  for (const auto& s : stores) {
    if (auto n = s->Count(); n.ok()) sum += static_cast<double>(*n);
  }
  value_->store(sum, std::memory_order_relaxed);
}

}  // namespace crv::core::networkserver::device
