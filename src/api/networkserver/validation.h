#pragma once

// The network server's messages are taken as they come.

#include "api/networkserver/networkserver.crv.h"
#include "utils/errors/result.h"

namespace crv::api::networkserver {

// Every request passes: any address and counter may be looked up.
crv::Status Validate(const DevicesRequest& m);

}  // namespace crv::api::networkserver
