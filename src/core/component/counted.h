#pragma once
// Messages counted by their LoRaWAN message type: the uplinks, downlinks and join requests of
// routers and brokers, each with its protocol message (maybe absent) and its frame bytes.
//
//   RegisterReceived(uplink);                   // crv_messages_received_total{message_type=...}
//   RegisterHandled(uplink);                    // and the bytes of its payload
//   RegisterLost(uplink, err);                  // crv_messages_lost_total{message_type,reason=kind}
#include <string>
#include <string_view>

#include "api/protocol/protocol.crv.h"
#include "log/log.h"
#include "utils/errors/errors.h"

namespace crv::core::component {

// "UnconfirmedUp" for UNCONFIRMED_UP; the number of a type without a name; "Unknown" without a
// LoRaWAN message.
std::string MessageTypeLabel(const api::protocol::Message* m);

void RegisterReceivedLabel(std::string_view label);
void RegisterHandledLabel(std::string_view label, std::size_t payload_bytes);
// A message this component gave up on, by the kind of the error that ended it.
void RegisterLostLabel(std::string_view label, const Error& err);

// How loud a lost message is: error when the network failed it (a store or peer down, an internal
// fault), warning when the message itself was refused (unknown device, bad frame, no right).
log::Level LossLevel(const Error& err);
// Logs text with the error at its loss level.
void LogLost(const log::InterfacePtr& l, std::string_view text, const Error& err);

template <class M>
void RegisterReceived(const M& m) {
  RegisterReceivedLabel(MessageTypeLabel(m.Message.get()));
}

template <class M>
void RegisterHandled(const M& m) {
  RegisterHandledLabel(MessageTypeLabel(m.Message.get()), m.Payload ? m.Payload->size() : 0);
}

template <class M>
void RegisterLost(const M& m, const Error& err) {
  RegisterLostLabel(MessageTypeLabel(m.Message.get()), err);
}

}  // namespace crv::core::component
