#pragma once

// A Lua script that runs on the server as one atomic step. It is sent by its digest (EVALSHA), and
// whole (EVAL) only when the server does not know it yet (NOSCRIPT, after a restart or a SCRIPT
// FLUSH): one round trip per run once the server has it.
//
//   static const Script kRaise("if ... then redis.call('HSET', KEYS[1], ...) end return 1");
//   CRV_ASSIGN_OR_RETURN(Reply r, kRaise.Run(client, {key}, {value}));

#include <span>
#include <string>
#include <string_view>

#include "core/storage/redis/client.h"
#include "core/storage/redis/reply.h"
#include "utils/errors/result.h"

namespace crv::core::storage::redis {

class Script {
 public:
  explicit Script(std::string source);

  const std::string& source() const { return source_; }
  // The SHA-1 of the source in lower-case hexadecimal, the name the server knows it by.
  const std::string& sha1() const { return sha1_; }

  // The script's reply; an error reply (a failed redis.call included) or nil is an error, as Do's.
  Result<Reply> Run(Client& client, std::span<const std::string_view> keys,
                    std::span<const std::string_view> args) const;

 private:
  Command Build(std::string_view verb, std::string_view body,
                std::span<const std::string_view> keys,
                std::span<const std::string_view> args) const;

  std::string source_;
  std::string sha1_;
};

}  // namespace crv::core::storage::redis
