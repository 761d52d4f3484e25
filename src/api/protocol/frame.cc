/*
 * Converts between raw frame bytes and protocol messages, with the codec's PHYPayload as the step
 * between. DecodePayload and EncodePayload add the rule that a form already held is kept. In
 * decoding, the counter is restored before the message is handed over, so the caller never holds
 * one with the short counter when a matching full one was given.
 */
#include "api/protocol/frame.h"

#include <utility>
#include <variant>

#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "lorawan/phy_payload.h"
#include "utils/errors/errors.h"

namespace crv::api::protocol {

Result<Message> MessageFromPayload(std::span<const std::uint8_t> payload) {
  ::crv::lorawan::PHYPayload phy;
  CRV_RETURN_IF_ERROR(phy.UnmarshalBinary(payload));
  Message m;
  InitLoRaWAN(m) = lorawan::MessageFromPHYPayload(std::move(phy));
  return m;
}

Result<std::vector<std::uint8_t>> PayloadFromMessage(const Message* m) {
  const lorawan::Message* frame = GetLoRaWAN(m);
  if (frame == nullptr) return utils::errors::New("No LoRaWAN message to marshal");
  return lorawan::PHYPayload(*frame).MarshalBinary();
}

void RestoreFCnt(Message& m, std::uint32_t full_fcnt) {
  if (full_fcnt == 0) return;
  auto* c = std::get_if<Message_LoRaWAN>(&m.Protocol);
  if (c == nullptr || !c->LoRaWAN) return;
  auto* mac = std::get_if<lorawan::Message_MACPayload>(&c->LoRaWAN->Payload);
  if (mac == nullptr || !mac->MACPayload) return;
  std::uint32_t& fcnt = mac->MACPayload->FHDR.FCnt;
  // 65537 is 0x10001: its low half, 1, matches a frame counter of 1 and replaces it. 65538 has the
  // low half 2 and is ignored.
  if ((full_fcnt & 0xFFFF) == (fcnt & 0xFFFF)) fcnt = full_fcnt;
}

crv::Status DecodePayload(const std::optional<std::vector<std::uint8_t>>& payload,
                          runtime::Ptr<Message>& message, std::optional<std::uint32_t> full_fcnt) {
  if (message) return {};
  // Stays empty for an absent payload, which then fails with the codec's too-short error.
  std::span<const std::uint8_t> bytes;
  if (payload) bytes = *payload;
  CRV_ASSIGN_OR_RETURN(Message decoded, MessageFromPayload(bytes));
  if (full_fcnt) RestoreFCnt(decoded, *full_fcnt);
  message = std::move(decoded);
  return {};
}

crv::Status EncodePayload(std::optional<std::vector<std::uint8_t>>& payload,
                          const runtime::Ptr<Message>& message) {
  if (payload || !message) return {};
  CRV_ASSIGN_OR_RETURN(payload, PayloadFromMessage(message.get()));
  return {};
}

}  // namespace crv::api::protocol
