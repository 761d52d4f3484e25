/*
 * Turns a library reply into text: empty for a normal reply, the library's message for a local
 * failure, the code and quoted reason when the broker closed the channel or connection.
 */
#include "amqp/reply.h"

#include <fmt/format.h>

namespace crv::amqp {

std::string ReplyError(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The type behind decoded depends on the method id, so the id must be checked before each
      // cast.
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, View(m->reply_text));
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, View(m->reply_text));
      }
      return fmt::format("unknown broker error, method id 0x{:08X}", reply.reply.id);
  }
  return "unknown error";
}

std::string LastError(amqp_connection_state_t conn) { return ReplyError(amqp_get_rpc_reply(conn)); }

}  // namespace crv::amqp
