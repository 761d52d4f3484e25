/*
 * Turns each console.log call into an entry, moving its fields in, and shares one ignoring logger
 * process-wide.
 */
#include "core/handler/functions/logger.h"

namespace crv::core::handler::functions {

Logger& Ignore() {
  static IgnoreLogger ignore;
  return ignore;
}

void EntryLogger::Log(std::vector<std::string> fields) {
  LogEntry e;
  e.Function = function_;
  e.Fields = std::move(fields);
  logs_.push_back(std::move(e));
}

}  // namespace crv::core::handler::functions
