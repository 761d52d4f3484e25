#pragma once

// Writable access to the data frame inside a message, which the generated getters give only
// read-only.

#include <variant>

#include "api/protocol/protocol.crv.h"

namespace crv::core::networkserver {

// The MAC payload of the message's LoRaWAN frame; null when there is none.
inline api::protocol::lorawan::MACPayload* MutableMACPayload(api::protocol::Message* m) {
  if (m == nullptr) return nullptr;
  auto* c = std::get_if<api::protocol::Message_LoRaWAN>(&m->Protocol);
  if (c == nullptr || !c->LoRaWAN) return nullptr;
  auto* p = std::get_if<api::protocol::lorawan::Message_MACPayload>(&c->LoRaWAN->Payload);
  return p != nullptr ? p->MACPayload.get() : nullptr;
}

inline api::protocol::lorawan::Message* MutableLoRaWAN(api::protocol::Message* m) {
  if (m == nullptr) return nullptr;
  auto* c = std::get_if<api::protocol::Message_LoRaWAN>(&m->Protocol);
  return c != nullptr ? c->LoRaWAN.get() : nullptr;
}

}  // namespace crv::core::networkserver
