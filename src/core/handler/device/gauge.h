#pragma once

// The gauge crv_handler_registered_devices: the devices of every store of the process. A scrape
// reads the value of the last refresh and never touches Redis; the handler refreshes it on a
// worker at Init and every minute.

#include <memory>

#include "core/handler/device/store.h"
#include "metrics/refreshed_gauge.h"

namespace crv::core::handler::device {

class DeviceGauge {
 public:
  DeviceGauge();

  // Stores join while the handler is built.
  void AddStore(std::shared_ptr<Store> store);
  // Sums Count over the stores, leaving out a store whose count fails. It blocks on Redis: run it
  // on a worker, not on a scrape.
  void RefreshGauge() { gauge_.Refresh(); }

  double Value() const { return gauge_.Value(); }
  // To register with the metrics registry.
  std::shared_ptr<metrics::Collector> Collector() const { return gauge_.Collector(); }

 private:
  metrics::RefreshedGauge gauge_;
};

}  // namespace crv::core::handler::device
