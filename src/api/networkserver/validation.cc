/*
 * Accepts every device lookup without reading it; a default Status means success.
 */
#include "api/networkserver/validation.h"

namespace crv::api::networkserver {

crv::Status Validate(const DevicesRequest&) { return {}; }

}  // namespace crv::api::networkserver
