#pragma once

// The check the router runs on a gateway's messages: only the decoded frame, when there is one,
// whose failure becomes the invalid argument "Message". The metadata and configurations travel
// as the gateway connector sent them.

#include "api/router/router.crv.h"
#include "utils/errors/result.h"

namespace crv::api::router {

crv::Status Validate(const UplinkMessage& m);
crv::Status Validate(const DownlinkMessage& m);
crv::Status Validate(const DeviceActivationRequest& m);

}  // namespace crv::api::router
