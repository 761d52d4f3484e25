#pragma once

// The JSON form of log entries, as the log file and Elasticsearch documents carry them:
// {"fields":{...names in order...},"level":"info","timestamp":"<RFC 3339, UTC>","message":"..."}.

#include <string>
#include <string_view>

#include "log/logger.h"
#include "log/value.h"
#include "utils/encoding/json_string.h"

namespace crv::log {

// A JSON string; bytes that are not UTF-8 become U+FFFD, so the document stays valid.
using utils::encoding::AppendJSONString;
// Byte sequences as base64, fixed byte arrays as arrays of numbers, durations as nanoseconds,
// times as RFC 3339 text, numbers that JSON cannot hold (NaN, infinities) as text.
void AppendValueJSON(std::string& out, const Value& v);
void AppendEntryJSON(std::string& out, const Entry& e);

}  // namespace crv::log
