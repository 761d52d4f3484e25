#pragma once

// The two sides of a payload format: turning an uplink's bytes into named fields and a
// downlink's fields into bytes. The custom functions (custom.h) and Cayenne LPP
// (core/handler/cayennelpp) implement them; the handler picks one per application and message.
// Both are made per message and used by one task.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/handler/functions/logger.h"
#include "core/types/app_messages.h"
#include "utils/errors/result.h"

namespace crv::core::handler::payload {

using Fields = core::types::PayloadFields;
using functions::LogEntry;

// The time a payload function may run.
inline constexpr std::chrono::milliseconds kTimeOut{100};

struct Decoded {
  Fields fields;
  bool valid = false;
};

struct Encoded {
  std::vector<std::uint8_t> payload;
  bool valid = false;
};

class PayloadDecoder {
 public:
  virtual ~PayloadDecoder() = default;
  virtual Result<Decoded> Decode(std::span<const std::uint8_t> payload, std::uint8_t port) = 0;
  // What the last use logged.
  virtual std::vector<LogEntry> Log() const = 0;
};

class PayloadEncoder {
 public:
  virtual ~PayloadEncoder() = default;
  virtual Result<Encoded> Encode(const Fields& fields, std::uint8_t port) = 0;
  // What the last use logged.
  virtual std::vector<LogEntry> Log() const = 0;
};

}  // namespace crv::core::handler::payload
