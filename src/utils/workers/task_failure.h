#pragma once

// What the worker pool and the timer service do with a task that threw: the process goes on, the
// fault is logged as an error naming where the task was submitted, and counted in
// crv_task_failures_total{executor} of the default registry.
//
//   try { task(); } catch (...) { Error err = workers::TaskFailed("workers", where, logger); }

#include <source_location>
#include <string>
#include <string_view>

#include "log/log.h"
#include "utils/errors/result.h"

namespace crv::utils::workers {

// Call it inside a catch block. Logs "Task failed" (fields "executor", "origin" as file:line and
// "error" with the exception's type and text) on logger, or on the process logger when it is
// null, counts the failure, and returns the error a submitter hears: an internal error that does
// not repeat the exception's text, which is for the log only. Never throws.
Error TaskFailed(std::string_view executor, const std::source_location& where,
                 log::Interface* logger) noexcept;

// The exception being handled as "type: text".
std::string CurrentException();

// file:line of a submission, the file from its "src/" folder on.
std::string Origin(const std::source_location& where);

}  // namespace crv::utils::workers
