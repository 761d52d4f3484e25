#pragma once
// Messages counted by their LoRaWAN message type: the uplinks, downlinks and join requests of
// routers and brokers, each with its protocol message (maybe absent) and its frame bytes.
//
//   RegisterReceived(uplink);                   // crv_messages_received_total{message_type=...}
//   RegisterHandled(uplink);                    // and the bytes of its payload
#include <string>
#include <string_view>

#include "api/protocol/protocol.crv.h"

namespace crv::core::component {

// "UnconfirmedUp" for UNCONFIRMED_UP; the number of a type without a name; "Unknown" without a
// LoRaWAN message.
std::string MessageTypeLabel(const api::protocol::Message* m);

void RegisterReceivedLabel(std::string_view label);
void RegisterHandledLabel(std::string_view label, std::size_t payload_bytes);

template <class M>
void RegisterReceived(const M& m) {
  RegisterReceivedLabel(MessageTypeLabel(m.Message.get()));
}

template <class M>
void RegisterHandled(const M& m) {
  RegisterHandledLabel(MessageTypeLabel(m.Message.get()), m.Payload ? m.Payload->size() : 0);
}

}  // namespace crv::core::component
