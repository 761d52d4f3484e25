#include "core/handler/application/gauge.h"

namespace crv::core::handler::application {

ApplicationGauge::ApplicationGauge()
    : gauge_({.Namespace = "crv",
              .Subsystem = "handler",
              .Name = "registered_applications",
              .Help = "Registered applications."}) {}

void ApplicationGauge::AddStore(std::shared_ptr<Store> store) {
  gauge_.AddSource([s = std::move(store)] { return s->Count(); });
}

}  // namespace crv::core::handler::application
