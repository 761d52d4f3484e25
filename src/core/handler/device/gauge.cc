/*
 * Gives the gauge its name and help text; counting and refreshing are left to the base class.
 */
#include "core/handler/device/gauge.h"

namespace crv::core::handler::device {

DeviceGauge::DeviceGauge()
    : RefreshedGauge({.Namespace = "crv",
                      .Subsystem = "handler",
                      .Name = "registered_devices",
                      .Help = "Registered devices."}) {}

}  // namespace crv::core::handler::device
