#pragma once

// rabbitmq-c's answers as texts, for the files of this folder.

#include <amqp.h>

#include <string>
#include <string_view>

namespace crv::amqp {

// The text of a failed call: the library's error, or the broker's code and reply text.
std::string ReplyError(const amqp_rpc_reply_t& reply);

// The reply of the last synchronous call as a status.
std::string LastError(amqp_connection_state_t conn);

inline amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
inline std::string_view View(amqp_bytes_t b) {
  return std::string_view(static_cast<const char*>(b.bytes), b.len);
}

}  // namespace crv::amqp
