/*
 * Checks handler messages field by field and returns at the first failure, so the order of the
 * checks decides which error a caller sees. Plain IDs go to the shared ID check, while nested
 * records are passed on to their own Validate overloads, which puts the outer field's name in
 * front of the inner error.
 */
#include "api/handler/validation.h"

#include "api/broker/validation.h"
#include "api/protocol/lorawan/validation.h"
#include "api/protocol/validation.h"
#include "api/validation.h"

namespace crv::api::handler {

namespace {

// A record held by value is always there; its own failure keeps its kind behind the field.
template <typename T>
crv::Status ValidHeld(const T& m, std::string_view field) {
  crv::Status s = Validate(m);
  // Success goes back as it is; only a failure gets the "Invalid <field>: " prefix.
  if (s.ok()) return s;
  return api::internal::Invalid(s, field);
}

}  // namespace

crv::Status Validate(const ApplicationIdentifier& m) {
  return api::NotEmptyAndValidID(m.AppID, "AppID");
}

crv::Status Validate(const Application& m) { return api::NotEmptyAndValidID(m.AppID, "AppID"); }

crv::Status Validate(const DeviceIdentifier& m) {
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.AppID, "AppID"));
  return api::NotEmptyAndValidID(m.DevID, "DevID");
}

crv::Status Validate(const Device& m) {
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.AppID, "AppID"));
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.DevID, "DevID"));
  // With no case chosen this gives "Device not valid: can not be empty". A chosen case goes on to
  // the overload below, and its failure comes back behind "Invalid Device: ".
  return api::NotNilAndValid(m.DeviceChoice, "Device");
}

crv::Status Validate(const Device_LoRaWANDevice& c) {
  return api::NotNilAndValid(c.LoRaWANDevice, "LoRaWANDevice");
}

crv::Status Validate(const SimulatedUplinkMessage& m) {
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.AppID, "AppID"));
  return api::NotEmptyAndValidID(m.DevID, "DevID");
}

crv::Status Validate(const DeviceActivationResponse& m) {
  CRV_RETURN_IF_ERROR(ValidHeld(m.DownlinkOption, "DownlinkOption"));
  CRV_RETURN_IF_ERROR(ValidHeld(m.ActivationMetadata, "ActivationMetadata"));
  return protocol::ValidateOptionalMessage(m.Message);
}

}  // namespace crv::api::handler
