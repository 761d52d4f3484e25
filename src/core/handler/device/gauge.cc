#include "core/handler/device/gauge.h"

namespace crv::core::handler::device {

DeviceGauge::DeviceGauge()
    : gauge_({.Namespace = "crv",
              .Subsystem = "handler",
              .Name = "registered_devices",
              .Help = "Registered devices."}) {}

void DeviceGauge::AddStore(std::shared_ptr<Store> store) {
  gauge_.AddSource([s = std::move(store)] { return s->Count(); });
}

}  // namespace crv::core::handler::device
