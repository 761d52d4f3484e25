#pragma once

// Validation of the gateway records and the zero test of a location.

#include "api/gateway/gateway.crv.h"
#include "utils/errors/result.h"

namespace crv::api::gateway {

// One shared value each, so callers may compare with them.
const Error& ErrInvalidLatitude();
const Error& ErrInvalidLongitude();
const Error& ErrLocationZero();

// Latitude and longitude both strictly within 0.01 degrees of zero.
bool IsZero(const LocationMetadata& m);

// A zero position, then the latitude (at least 89.99 degrees from the equator), then the
// longitude (beyond 180 degrees either way). A coordinate that is not a number passes.
crv::Status Validate(const LocationMetadata& m);
// Only the gateway ID is required.
crv::Status Validate(const RxMetadata& m);
crv::Status Validate(const TxConfiguration& m);
crv::Status Validate(const Status& m);

}  // namespace crv::api::gateway
