/*
 * Resets a protocol wrapper to a single empty LoRaWAN frame which the wrapper itself holds.
 */
#include "api/protocol/message.h"

namespace crv::api::protocol {

lorawan::Message& InitLoRaWAN(Message& m) {
  auto& c = m.Protocol.emplace<Message_LoRaWAN>();
  c.LoRaWAN = runtime::Ptr<lorawan::Message>(lorawan::Message{});
  return *c.LoRaWAN;
}

}  // namespace crv::api::protocol
