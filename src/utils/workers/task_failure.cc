#include "utils/workers/task_failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "metrics/metrics.h"
#include "utils/errors/errors.h"

namespace crv::utils::workers {

namespace {

metrics::CounterVec& Failures() {
  static metrics::CounterVec* vec = [] {
    auto v = std::make_shared<metrics::CounterVec>(
        metrics::Opts{.Namespace = "crv",
                      .Name = "task_failures_total",
                      .Help = "Tasks of the worker pool and the timer service that threw."},
        std::vector<std::string>{"executor"});
    metrics::DefaultRegistry().MustRegister(v);
    return v.get();  // the registry keeps it for the life of the process
  }();
  return *vec;
}

std::string TypeName(const std::type_info* t) {
  if (t == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t->name());
}

}  // namespace

std::string CurrentException() {
  std::string type = TypeName(abi::__cxa_current_exception_type());
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

std::string Origin(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  return std::string(file) + ":" + std::to_string(where.line());
}

Error TaskFailed(std::string_view executor, const std::source_location& where,
                 log::Interface* logger) noexcept {
  try {
    Failures().WithLabelValues(executor).Inc();
    log::Interface& l = logger != nullptr ? *logger : log::Get();
    l.Error("Task failed", {{"executor", executor},
                            {"origin", Origin(where)},
                            {"error", CurrentException()}});
  } catch (...) {
    // Out of memory while reporting: the count or the entry is lost, the process goes on.
  }
  // Made once: handing it out must not allocate when memory is what ran out.
  static const Error failed =
      errors::NewStatus(errors::Code::kInternal, "the server failed while serving the call");
  return failed;
}

}  // namespace crv::utils::workers
