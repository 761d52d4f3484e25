/*
 * Decides whether a gateway record is acceptable and returns an empty status when it passes. For a
 * location the checks run in a fixed order and the first that fails sets the error, which is one
 * of three values built on first use and kept from then on. A missing gateway ID instead gets a
 * new error on each call.
 */
#include "api/gateway/validation.h"

#include "utils/errors/errors.h"

namespace crv::api::gateway {

namespace {
// Compared as 32-bit floats, as the records hold them.
constexpr float kZero = 0.01f;
constexpr float kMaxLatitude = 89.99f;
constexpr float kMaxLongitude = 180.0f;
}  // namespace

const Error& ErrInvalidLatitude() {
  static const Error e =
      utils::errors::NewErrInvalidArgument("LocationMetadata", "invalid latitude");
  return e;
}

const Error& ErrInvalidLongitude() {
  static const Error e =
      utils::errors::NewErrInvalidArgument("LocationMetadata", "invalid longitude");
  return e;
}

const Error& ErrLocationZero() {
  static const Error e =
      utils::errors::NewErrInvalidArgument("LocationMetadata", "is zero, so should be nil");
  return e;
}

bool IsZero(const LocationMetadata& m) {
  return m.Latitude > -kZero && m.Latitude < kZero && m.Longitude > -kZero && m.Longitude < kZero;
}

crv::Status Validate(const LocationMetadata& m) {
  if (IsZero(m)) return ErrLocationZero();
  // The limit itself fails here, so 89.99 is refused, while a longitude of exactly 180 passes
  // below.
  if (m.Latitude >= kMaxLatitude || m.Latitude <= -kMaxLatitude) return ErrInvalidLatitude();
  if (m.Longitude > kMaxLongitude || m.Longitude < -kMaxLongitude) return ErrInvalidLongitude();
  return {};
}

crv::Status Validate(const RxMetadata& m) {
  if (m.GatewayID.empty())
    return utils::errors::NewErrInvalidArgument("GatewayID", "can not be empty");
  return {};
}

crv::Status Validate(const TxConfiguration&) { return {}; }

crv::Status Validate(const Status&) { return {}; }

}  // namespace crv::api::gateway
