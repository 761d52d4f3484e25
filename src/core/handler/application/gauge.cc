/*
 * Supplies only the name parts, which join with underscores, and the help text; counting and
 * refreshing come from RefreshedGauge.
 */
#include "core/handler/application/gauge.h"

namespace crv::core::handler::application {

ApplicationGauge::ApplicationGauge()
    : RefreshedGauge({.Namespace = "crv",
                      .Subsystem = "handler",
                      .Name = "registered_applications",
                      .Help = "Registered applications."}) {}

}  // namespace crv::core::handler::application
