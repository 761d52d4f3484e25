/*
 * Checks one message per Validate overload and stops at the first failing rule, so the order of
 * the checks decides which error a caller sees. The Message overload reads the header first, then
 * uses MType to pick the payload case that must be present; only a join accept also has its
 * contents checked, through its own overload. Nothing is stored or changed along the way.
 */
#include "api/protocol/lorawan/validation.h"

#include <string>

#include "api/validation.h"
#include "core/types/data_rate.h"
#include "utils/errors/errors.h"

namespace crv::api::protocol::lorawan {

namespace {

using utils::errors::NewErrInvalidArgument;

crv::Status Empty(const char* field) {
  return NewErrInvalidArgument(field, std::string(api::kCanNotBeEmpty));
}

// Metadata and TxConfiguration share one rule.
template <typename T>
crv::Status ValidateRadio(const T& m) {
  // LORA reads DataRate and ignores BitRate, FSK the reverse. Other modulations skip both but
  // still need a CodingRate.
  switch (m.Modulation) {
    case Modulation::LORA:
      if (m.DataRate.empty()) return Empty("DataRate");
      // The parsed rate is dropped; parsing serves only as a format test, which SF6BW125 fails.
      if (auto dr = core::types::ParseDataRate(m.DataRate); !dr.ok()) {
        return NewErrInvalidArgument("DataRate", dr.error().message());
      }
      break;
    case Modulation::FSK:
      if (m.BitRate == 0) return Empty("BitRate");
      break;
    default:
      break;
  }
  if (m.CodingRate.empty()) return Empty("CodingRate");
  return {};
}

// A case of the payload choice counts only when it is the expected one and holds a message.
template <typename Case, typename Inner>
const Inner* CaseMessage(const Message& m, runtime::Ptr<Inner> Case::*member) {
  // get_if yields null when another case is active, where std::get would throw.
  const auto* c = std::get_if<Case>(&m.Payload);
  if (c == nullptr) return nullptr;
  // The pointer is borrowed from the payload, so use it only while m keeps that payload.
  return (c->*member).get();
}

}  // namespace

crv::Status Validate(const DeviceIdentifier&) { return {}; }

crv::Status Validate(const Device& m) {
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.AppID, "AppID"));
  CRV_RETURN_IF_ERROR(api::NotEmptyAndValidID(m.DevID, "DevID"));
  return {};
}

crv::Status Validate(const Metadata& m) { return ValidateRadio(m); }

crv::Status Validate(const TxConfiguration& m) { return ValidateRadio(m); }

crv::Status Validate(const ActivationMetadata& m) {
  // An absent key passes; one that is present must not be empty.
  if (m.NwkSKey && m.NwkSKey->IsEmpty()) return Empty("NwkSKey");
  return {};
}

crv::Status Validate(const JoinRequestPayload&) { return {}; }

crv::Status Validate(const JoinAcceptPayload& m) {
  // Encrypted content ends the check here, so CFList and NetID are not looked at.
  if (!m.Encrypted.empty()) return {};
  if (m.CFList && m.CFList->Freq.size() != 5) {
    return NewErrInvalidArgument("CfList.Freq", "length must be 5");
  }
  if (m.NetID.IsEmpty()) return Empty("NetID");
  return {};
}

crv::Status Validate(const MACPayload&) { return {}; }

crv::Status Validate(const Message& m) {
  if (m.MHDR.Major != Major::LORAWAN_R1) {
    return NewErrInvalidArgument("Major", "invalid value " + String(m.MHDR.Major));
  }
  switch (m.MHDR.MType) {
    case MType::JOIN_REQUEST:
      if (CaseMessage(m, &Message_JoinRequestPayload::JoinRequestPayload) == nullptr) {
        return Empty("JoinRequestPayload");
      }
      return {};
    case MType::JOIN_ACCEPT: {
      const auto* ja = CaseMessage(m, &Message_JoinAcceptPayload::JoinAcceptPayload);
      if (ja == nullptr) return Empty("JoinAcceptPayload");
      if (auto s = Validate(*ja); !s.ok()) {
        return NewErrInvalidArgument("JoinAcceptPayload", s.error().message());
      }
      return {};
    }
    case MType::UNCONFIRMED_UP:
    case MType::UNCONFIRMED_DOWN:
    case MType::CONFIRMED_UP:
    case MType::CONFIRMED_DOWN:
      // Presence is the whole test here: the MACPayload overload is not called, so rules added to
      // it would not apply through this path.
      if (CaseMessage(m, &Message_MACPayload::MACPayload) == nullptr) return Empty("MACPayload");
      return {};
    default:
      return NewErrInvalidArgument("MType", "unknown type " + String(m.MHDR.MType));
  }
}

}  // namespace crv::api::protocol::lorawan
