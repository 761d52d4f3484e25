#pragma once

// The gauge crv_networkserver_registered_devices: the devices of every store of the process. A
// scrape reads the value of the last refresh and never touches Redis; the server refreshes it at
// start and every minute.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/networkserver/device/store.h"
#include "metrics/metrics.h"

namespace crv::core::networkserver::device {

class DeviceGauge {
 public:
  DeviceGauge();

  // Stores join while the server is built, before the first refresh.
  void AddStore(std::shared_ptr<Store> store);
  // Sets the gauge to the sum of Count over the stores, leaving out a store whose count fails.
  // It blocks on Redis: run it on a worker, not on a scrape.
  void RefreshGauge();

  double Value() const { return value_->load(std::memory_order_relaxed); }
  // To register with the metrics registry.
  std::shared_ptr<metrics::Collector> Collector() const { return collector_; }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Store>> stores_;
  std::shared_ptr<std::atomic<double>> value_;
  std::shared_ptr<metrics::Collector> collector_;
};

}  // namespace crv::core::networkserver::device
