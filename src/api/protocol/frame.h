#pragma once

// The raw LoRaWAN frame of a traffic message and its decoded form, the LoRaWAN case of a protocol
// Message: the one conversion pair that every message carrying a frame (broker and router
// messages alike) uses, and the steps those messages share when they fill one form from the other.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/protocol/protocol.crv.h"
#include "api/runtime/ptr.h"
#include "utils/errors/result.h"

namespace crv::api::protocol {

// The frame decoded by the codec, as the LoRaWAN case of a new message. The codec's error passes
// unchanged ("lorawan: at least 5 bytes needed to decode PHYPayload" for fewer than 5 bytes).
Result<Message> MessageFromPayload(std::span<const std::uint8_t> payload);

// The frame of a message's LoRaWAN case, encoded by the codec. An absent message, one without the
// LoRaWAN case and a case without its frame fail with the plain error "No LoRaWAN message to
// marshal"; the codec's errors pass unchanged.
Result<std::vector<std::uint8_t>> PayloadFromMessage(const Message* m);

// A frame carries only the low 16 bits of its counter. Puts the full 32-bit counter that travels
// beside it back into the frame header of a decoded data frame, but only when the two agree in
// those 16 bits: the counter may come from outside the system (a gateway connector's metadata),
// and one that does not belong to the frame must not replace what the frame says. A counter of 0,
// and frames without a MAC payload, are left alone.
void RestoreFCnt(Message& m, std::uint32_t full_fcnt);

// Fills `message` from `payload` unless a message is held; a decoding failure leaves it absent.
// With a full counter, RestoreFCnt follows the decoding.
crv::Status DecodePayload(const std::optional<std::vector<std::uint8_t>>& payload,
                          runtime::Ptr<Message>& message,
                          std::optional<std::uint32_t> full_fcnt = std::nullopt);

// Fills `payload` from `message` when the payload was never set (a payload decoded with length 0
// counts as set) and a message is held; an encoding failure leaves it unset.
crv::Status EncodePayload(std::optional<std::vector<std::uint8_t>>& payload,
                          const runtime::Ptr<Message>& message);

}  // namespace crv::api::protocol
