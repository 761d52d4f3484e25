/*
 * Checks a protocol wrapper by visiting the case it holds and passing that case to its own
 * overload, which hands the message to the LoRaWAN rules. On the way back, a failure's text can
 * become the reason of a new invalid argument, so the field names in the final text run from the
 * outside in.
 */
#include "api/protocol/validation.h"

#include <string>
#include <variant>

#include "api/protocol/lorawan/validation.h"
#include "api/validation.h"
#include "utils/errors/errors.h"

namespace crv::api::protocol {

namespace {

using utils::errors::NewErrInvalidArgument;

crv::Status NoCase() { return api::internal::Empty("Protocol"); }

// A case set without a message encodes to nothing, like no case; builders never make one.
template <typename Case>
crv::Status ValidateLoRaWANCase(const Case& c) {
  // Reached when a case is validated directly; through a wrapper, ValidateChoice has already
  // answered for a missing message.
  if (!c.LoRaWAN) return api::internal::Empty("LoRaWAN");
  return lorawan::Validate(*c.LoRaWAN);
}

template <typename Choice>
crv::Status ValidateChoice(const Choice& choice, bool wrap) {
  return std::visit(
      [wrap](const auto& c) -> crv::Status {
        // An unset choice holds monostate, which has no LoRaWAN member, so the other branch must
        // be dropped at compile time.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c)>, std::monostate>) {
          return NoCase();
        } else {
          // Has to precede the case's own check, which would name "LoRaWAN" instead of "Protocol"
          // as the empty field.
          if (!c.LoRaWAN) return NoCase();
          crv::Status s = Validate(c);
          if (s.ok() || !wrap) return s;
          return NewErrInvalidArgument("Protocol", s.error().message());
        }
      },
      choice);
}

}  // namespace

crv::Status Validate(const Message_LoRaWAN& c) { return ValidateLoRaWANCase(c); }

crv::Status Validate(const RxMetadata_LoRaWAN& c) {
  if (!c.LoRaWAN) return api::internal::Empty("LoRaWAN");
  crv::Status s = lorawan::Validate(*c.LoRaWAN);
  if (s.ok()) return s;
  return NewErrInvalidArgument("LoRaWAN", s.error().message());
}

crv::Status Validate(const TxConfiguration_LoRaWAN& c) { return ValidateLoRaWANCase(c); }

crv::Status Validate(const ActivationMetadata_LoRaWAN& c) { return ValidateLoRaWANCase(c); }

crv::Status Validate(const Message& m) { return ValidateChoice(m.Protocol, true); }
crv::Status Validate(const RxMetadata& m) { return ValidateChoice(m.Protocol, true); }
crv::Status Validate(const TxConfiguration& m) { return ValidateChoice(m.Protocol, false); }
crv::Status Validate(const ActivationMetadata& m) { return ValidateChoice(m.Protocol, true); }

crv::Status ValidateOptionalMessage(const runtime::Ptr<Message>& m) {
  if (!m) return {};
  crv::Status s = Validate(*m);
  if (s.ok()) return s;
  return NewErrInvalidArgument("Message", s.error().message());
}

}  // namespace crv::api::protocol
