#pragma once

// Validation of the protocol wrappers and of their LoRaWAN cases.

#include "api/protocol/lorawan/validation.h"
#include "api/protocol/protocol.crv.h"
#include "utils/errors/result.h"

namespace crv::api::protocol {

// A wrapper needs a case; a failing case is reported under "Protocol", except for
// TxConfiguration, which returns the case's failure as it is.
crv::Status Validate(const Message& m);
crv::Status Validate(const RxMetadata& m);
crv::Status Validate(const TxConfiguration& m);
crv::Status Validate(const ActivationMetadata& m);

// The LoRaWAN message's own rules; the reception metadata's failure comes back under "LoRaWAN".
crv::Status Validate(const Message_LoRaWAN& c);
crv::Status Validate(const RxMetadata_LoRaWAN& c);
crv::Status Validate(const TxConfiguration_LoRaWAN& c);
crv::Status Validate(const ActivationMetadata_LoRaWAN& c);

// The check of the decoded frame that traffic messages may carry: none when it is absent; a
// failure becomes the invalid argument "Message" with the failure's text as its reason.
crv::Status ValidateOptionalMessage(const runtime::Ptr<Message>& m);

}  // namespace crv::api::protocol
