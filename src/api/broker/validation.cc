/*
 * Checks broker messages field by field and stops at the first failure, using the shared helpers
 * for IDs, required parts and the optional decoded frame. Larger messages run the checks of the
 * parts they hold, and a nested failure keeps the path to the bad field in its text.
 */
#include "api/broker/validation.h"

#include "api/protocol/validation.h"
#include "api/validation.h"
#include "utils/errors/errors.h"

namespace crv::api::broker {

using protocol::ValidateOptionalMessage;

crv::Status Validate(const DownlinkOption& m) {
  if (m.Identifier.empty()) return api::internal::Empty("Identifier");
  if (m.GatewayID.empty()) return api::internal::Empty("GatewayID");
  return {};
}

crv::Status Validate(const UplinkMessage& m) { return ValidateOptionalMessage(m.Message); }

// The order decides which error is seen: an empty downlink reports DevID, an empty deduplicated
// uplink AppID.
crv::Status Validate(const DownlinkMessage& m) {
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.DevID, "DevID"));
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.AppID, "AppID"));
  CRV_RETURN_IF_ERROR(api::NotNilAndValid(m.DownlinkOption, "DownlinkOption"));
  return ValidateOptionalMessage(m.Message);
}

crv::Status Validate(const DeduplicatedUplinkMessage& m) {
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.AppID, "AppID"));
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.DevID, "DevID"));
  // An absent template passes, but a present one must be a complete downlink: one newly created by
  // InitResponseTemplate has no downlink option and fails.
  if (m.ResponseTemplate) {
    crv::Status s = Validate(*m.ResponseTemplate);
    if (!s.ok())
      return utils::errors::NewErrInvalidArgument("ResponseTemplate", s.error().message());
  }
  return ValidateOptionalMessage(m.Message);
}

crv::Status Validate(const DeviceActivationRequest& m) {
  CRV_RETURN_IF_ERROR(api::NotNilAndValid(m.ActivationMetadata, "ActivationMetadata"));
  return ValidateOptionalMessage(m.Message);
}

crv::Status Validate(const DeduplicatedDeviceActivationRequest& m) {
  return ValidateOptionalMessage(m.Message);
}

crv::Status Validate(const ActivationChallengeRequest&) { return {}; }

crv::Status Validate(const ApplicationHandlerRegistration& m) {
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.AppID, "AppID"));
  if (m.HandlerID.empty()) return api::internal::Empty("HandlerID");
  return {};
}

}  // namespace crv::api::broker
