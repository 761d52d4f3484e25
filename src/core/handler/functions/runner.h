#pragma once

// Runs one untrusted ECMAScript text (an application's payload function) and hands its result
// back as plain values. Every run gets an interpreter of its own, discarded afterwards, so runs
// share nothing and may go on in many threads at once. A run is bounded in time (the interpreter
// checks its deadline every few thousand instructions, and a single regular expression has a step
// limit) and in memory (an allocator that counts the run's live bytes), and the interpreter's
// call depth is limited; none of this needs a timer task or another thread. A run blocks its
// thread up to its time limit: callers run it on the worker pool, never on an RPC callback.
//
//   Result<JSONValue> r = RunCode("Decoder", script, {{"payload", bytes}, {"port", 1}},
//                                 std::chrono::milliseconds(100), &logger);
//
// Errors are internal errors with these texts:
//   "%s threw error: %s"                               syntax errors, exceptions of the script, a
//                                                      call nested too deep ("RangeError: Maximum
//                                                      call stack size exceeded")
//   "Interrupted javascript execution for %s after %v" the time limit passed
//   "Fatal error in %s: out of memory"                 the memory cap was reached
//   "Fatal error in %s: %s"                            anything else raised, e.g. a result 32
//                                                      levels deep or holding a cycle
//                                                      ("RangeError: Maximum stack size exceeded")
//   "%s return value invalid"                          a result of no plain kind

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/handler/functions/logger.h"
#include "core/types/json_value.h"
#include "utils/errors/result.h"

namespace crv::core::handler::functions {

using core::types::JSONValue;
// The named values a run starts with, each a global variable of the script.
using Values = JSONValue::Object;

// The calls a script may nest: a call deeper than this throws a RangeError, and a result nested
// this many levels deep is refused.
inline constexpr int kCallDepthLimit = 32;
inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{16} << 20;

// Runs code with values set as globals and console.log going to logger (Ignore() when null),
// after logger->Enter(name). The result: null for undefined and null; a number with a fraction,
// NaN, an infinity or one outside [-2^63, 2^63) as a double, other numbers as int64; texts as
// UTF-8; objects as Object, arrays as Array. memory_limit caps the bytes the run holds: the
// interpreter's heap, its result and what the logger keeps.
Result<JSONValue> RunCode(std::string_view name, std::string_view code, const Values& values,
                          std::chrono::nanoseconds time_limit, Logger* logger = nullptr,
                          std::size_t memory_limit = kDefaultMemoryLimit);

}  // namespace crv::core::handler::functions
