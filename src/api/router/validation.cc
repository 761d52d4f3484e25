/*
 * Each overload passes only the optional decoded frame to one shared check and returns its status
 * unchanged, so the three types fail alike.
 */
#include "api/router/validation.h"

#include "api/protocol/validation.h"

namespace crv::api::router {

crv::Status Validate(const UplinkMessage& m) {
  return protocol::ValidateOptionalMessage(m.Message);
}

crv::Status Validate(const DownlinkMessage& m) {
  return protocol::ValidateOptionalMessage(m.Message);
}

crv::Status Validate(const DeviceActivationRequest& m) {
  return protocol::ValidateOptionalMessage(m.Message);
}

}  // namespace crv::api::router
