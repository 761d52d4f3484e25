#include "core/handler/functions/runner.h"

#include <duktape.h>
#include <fmt/format.h>
#include <malloc.h>

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/handler/functions/cesu8.h"
#include "core/types/duration.h"
#include "utils/encoding/json_number.h"

namespace crv::core::handler::functions {
namespace {

namespace errors = utils::errors;
using Clock = std::chrono::steady_clock;

enum class Phase { kSetUp, kRun, kConvert };

// One run: the interpreter heap's user data. The heap is only touched inside protected calls
// whose frames (Body, PushValue, Convert, LogCall) hold nothing with a destructor, so an error
// unwinding them (Duktape unwinds with longjmp) skips no clean-up; whatever owns memory lives
// here, in RunCode's frame, which no unwinding crosses.
struct Run {
  std::string_view name;
  std::string_view code;
  const Values* values = nullptr;
  Logger* logger = nullptr;
  std::chrono::nanoseconds limit{};
  Clock::time_point start;
  Clock::time_point deadline = Clock::time_point::max();
  // Bytes the run holds: the heap's blocks, the result and what the logger keeps.
  std::size_t live = 0;
  std::size_t cap = 0;
  // Once set, never cleared: the interpreter then throws at every check, so no try/catch of the
  // script can swallow the end of the run.
  bool timed_out = false;
  bool out_of_memory = false;
  std::uint32_t steps = 0;
  std::size_t allocation_credit = 0;
  Phase phase = Phase::kSetUp;
  bool invalid_result = false;

  duk_context* ctx = nullptr;
  JSONValue result;
  std::string error_text;
  std::string key;
  std::vector<std::string> log_fields;
  std::string fatal_text;
  std::jmp_buf fatal;

  bool Expired() {
    if (timed_out || out_of_memory) return true;
    if (Clock::now() >= deadline) timed_out = true;
    return timed_out;
  }
  bool Fits(std::size_t n) const { return n <= cap && live <= cap - n; }
  // For the allocator: a native built-in may work long between two interrupts, but it
  // allocates as it goes, so after so many allocations or bytes the deadline is looked at too
  // (seldom: reading the clock costs as much as a hundred allocations here).
  bool Admits(std::size_t n) {
    allocation_credit += 1 + (n >> 8);
    if (allocation_credit >= 4096) {
      allocation_credit = 0;
      if (Expired()) return false;
    }
    if (!Fits(n)) {
      out_of_memory = true;
      return false;
    }
    return true;
  }
  // Counts n more bytes held outside the heap; false, and out of memory, over the cap.
  bool Charge(std::size_t n) {
    if (!Fits(n)) {
      out_of_memory = true;
      return false;
    }
    live += n;
    return true;
  }
};

Run* RunOf(duk_context* ctx) {
  duk_memory_functions f;
  duk_get_memory_functions(ctx, &f);
  return static_cast<Run*>(f.udata);
}

// The heap's allocator: the C allocator, counted. A refusal makes Duktape throw (after collecting
// garbage and retrying, unless the run is over); the run is over either way.
void* Alloc(void* udata, duk_size_t size) {
  Run* r = static_cast<Run*>(udata);
  if (!r->Admits(size)) return nullptr;
  void* p = std::malloc(size);
  if (p != nullptr) r->live += malloc_usable_size(p);
  return p;
}

void Free(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  static_cast<Run*>(udata)->live -= malloc_usable_size(ptr);
  std::free(ptr);
}

void* Realloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return Alloc(udata, size);
  if (size == 0) {
    Free(udata, ptr);
    return nullptr;
  }
  Run* r = static_cast<Run*>(udata);
  const std::size_t old = malloc_usable_size(ptr);
  if (!r->Admits(size > old ? size - old : 0)) return nullptr;
  void* p = std::realloc(ptr, size);
  if (p != nullptr) r->live = r->live - old + malloc_usable_size(p);
  return p;
}

// Duktape calls this on faults it cannot throw (none is expected: every entry is protected). The
// heap is in no state to be used again, so it is abandoned.
[[noreturn]] void Fatal(void* udata, const char* msg) {
  Run* r = static_cast<Run*>(udata);
  r->fatal_text = msg != nullptr ? msg : "";
  std::longjmp(r->fatal, 1);
}

[[noreturn]] void ThrowOutOfMemory(duk_context* ctx) {
  (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "out of memory");
  __builtin_unreachable();
}

void PushText(duk_context* ctx, std::string_view s) {
  if (!NeedsCESU8(s)) {
    duk_push_lstring(ctx, s.data(), s.size());
    return;
  }
  char* buf = static_cast<char*>(duk_push_fixed_buffer(ctx, CESU8MaxLen(s.size())));
  const std::size_t n = WriteCESU8(s, buf);
  duk_push_lstring(ctx, buf, n);
  duk_remove(ctx, -2);
}

void PushValue(duk_context* ctx, const JSONValue& v) {
  duk_require_stack(ctx, 4);
  if (std::holds_alternative<std::nullptr_t>(v.value)) {
    duk_push_null(ctx);
  } else if (const bool* b = std::get_if<bool>(&v.value)) {
    duk_push_boolean(ctx, *b);
  } else if (const double* d = std::get_if<double>(&v.value)) {
    duk_push_number(ctx, *d);
  } else if (const float* f = std::get_if<float>(&v.value)) {
    duk_push_number(ctx, *f);
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v.value)) {
    duk_push_number(ctx, static_cast<double>(*i));
  } else if (const std::string* s = std::get_if<std::string>(&v.value)) {
    PushText(ctx, *s);
  } else if (const JSONValue::Array* a = std::get_if<JSONValue::Array>(&v.value)) {
    duk_push_array(ctx);
    for (std::size_t k = 0; k < a->size(); ++k) {
      PushValue(ctx, (*a)[k]);
      duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(k));
    }
  } else if (const JSONValue::Object* o = std::get_if<JSONValue::Object>(&v.value)) {
    duk_push_object(ctx);
    for (auto it = o->begin(); it != o->end(); ++it) {
      PushText(ctx, it->first);
      PushValue(ctx, it->second);
      duk_put_prop(ctx, -3);
    }
  }
}

// Roughly what one map entry costs beyond its value.
constexpr std::size_t kNodeBytes = 64;

// The value on top of the stack into *out, which lives in the Run.
void Convert(duk_context* ctx, JSONValue* out, int depth, Run* r) {
  if ((++r->steps & 255) == 0 && r->Expired()) {
    (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "execution timeout");
  }
  if (!r->Charge(sizeof(JSONValue))) ThrowOutOfMemory(ctx);
  switch (duk_get_type(ctx, -1)) {
    case DUK_TYPE_BOOLEAN:
      out->value = static_cast<bool>(duk_get_boolean(ctx, -1));
      return;
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, -1);
      if (std::optional<std::int64_t> i = utils::encoding::IntegerFromJSON<std::int64_t>(d)) {
        out->value = *i;
      } else {
        out->value = d;
      }
      return;
    }
    case DUK_TYPE_STRING: {
      if (duk_is_symbol(ctx, -1)) {
        out->value = nullptr;
        return;
      }
      duk_size_t n = 0;
      const char* p = duk_get_lstring(ctx, -1, &n);
      if (!r->Charge(n)) ThrowOutOfMemory(ctx);
      AppendUTF8FromCESU8(out->value.emplace<std::string>(), std::string_view(p, n));
      return;
    }
    case DUK_TYPE_OBJECT:
      break;
    default:
      out->value = nullptr;
      return;
  }
  if (duk_is_function(ctx, -1)) {
    out->value = nullptr;
    return;
  }
  if (depth >= kCallDepthLimit) {
    (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "Maximum stack size exceeded");
  }
  duk_require_stack(ctx, 4);
  if (duk_is_array(ctx, -1)) {
    const duk_size_t len = duk_get_length(ctx, -1);
    if (!r->Charge(len * sizeof(JSONValue))) ThrowOutOfMemory(ctx);
    JSONValue::Array& a = out->value.emplace<JSONValue::Array>();
    a.resize(len);
    for (duk_size_t k = 0; k < len; ++k) {
      duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(k));
      Convert(ctx, &a[k], depth + 1, r);
      duk_pop(ctx);
    }
    return;
  }
  JSONValue::Object& o = out->value.emplace<JSONValue::Object>();
  duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);
  while (duk_next(ctx, -1, 1)) {
    // Members that JSON would leave out (functions) are left out.
    if (duk_is_function(ctx, -1)) {
      duk_pop_2(ctx);
      continue;
    }
    duk_size_t n = 0;
    const char* p = duk_get_lstring(ctx, -2, &n);
    if (!r->Charge(n + kNodeBytes)) ThrowOutOfMemory(ctx);
    r->key.clear();
    AppendUTF8FromCESU8(r->key, std::string_view(p, n));
    Convert(ctx, &o[r->key], depth + 1, r);
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
}

// console.log: each argument's JSON text, made by the interpreter's own encoder in this heap (a
// cycle throws into the script), to the logger.
duk_ret_t LogCall(duk_context* ctx) {
  Run* r = RunOf(ctx);
  if (r->Expired()) (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "execution timeout");
  if (!r->logger->Keeps()) return 0;
  const duk_idx_t n = duk_get_top(ctx);
  std::size_t bytes = sizeof(LogEntry) + r->name.size();
  for (duk_idx_t i = 0; i < n; ++i) {
    if (!duk_is_undefined(ctx, i)) duk_json_encode(ctx, i);
    duk_size_t len = 9;  // "undefined"
    if (duk_is_string(ctx, i)) duk_get_lstring(ctx, i, &len);
    bytes += len + sizeof(std::string);
  }
  if (!r->Charge(bytes)) ThrowOutOfMemory(ctx);
  r->log_fields.clear();
  for (duk_idx_t i = 0; i < n; ++i) {
    std::string& field = r->log_fields.emplace_back();
    duk_size_t len = 0;
    if (const char* p = duk_get_lstring(ctx, i, &len); p != nullptr) {
      AppendUTF8FromCESU8(field, std::string_view(p, len));
    } else {
      field = "undefined";
    }
  }
  r->logger->Log(std::move(r->log_fields));
  return 0;
}

duk_ret_t Body(duk_context* ctx, void* udata) {
  Run* r = static_cast<Run*>(udata);
  duk_push_global_object(ctx);
  for (auto it = r->values->begin(); it != r->values->end(); ++it) {
    PushText(ctx, it->first);
    PushValue(ctx, it->second);
    duk_put_prop(ctx, -3);
  }
  // console = {}, then console.log = __log.
  duk_push_c_function(ctx, LogCall, DUK_VARARGS);
  duk_dup_top(ctx);
  duk_put_prop_string(ctx, -3, "__log");
  duk_push_object(ctx);
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, "log");
  duk_put_prop_string(ctx, -3, "console");
  duk_pop_2(ctx);

  r->phase = Phase::kRun;
  PushText(ctx, r->code);
  duk_push_lstring(ctx, r->name.data(), r->name.size());
  duk_compile(ctx, 0);
  duk_call(ctx, 0);

  r->phase = Phase::kConvert;
  if (duk_is_function(ctx, -1) || duk_is_symbol(ctx, -1) || duk_is_buffer(ctx, -1) ||
      duk_is_pointer(ctx, -1)) {
    r->invalid_result = true;
  } else {
    Convert(ctx, &r->result, 1, r);
  }
  return 1;
}

duk_ret_t ErrorText(duk_context* ctx, void* udata) {
  Run* r = static_cast<Run*>(udata);
  duk_size_t n = 0;
  const char* p = duk_safe_to_lstring(ctx, -1, &n);
  AppendUTF8FromCESU8(r->error_text, std::string_view(p, n));
  return 0;
}

enum class Outcome { kOK, kError, kFatal, kNoHeap };

// Holds the one setjmp, in a frame of its own without destructors, for the fatal handler.
Outcome Guarded(Run* r) {
  if (setjmp(r->fatal) != 0) {
    r->ctx = nullptr;  // abandoned
    return Outcome::kFatal;
  }
  r->ctx = duk_create_heap(Alloc, Realloc, Free, r, Fatal);
  if (r->ctx == nullptr) return Outcome::kNoHeap;
  if (duk_safe_call(r->ctx, Body, r, 0, 1) == DUK_EXEC_SUCCESS) return Outcome::kOK;
  if (!r->timed_out && !r->out_of_memory) duk_safe_call(r->ctx, ErrorText, r, 1, 1);
  return Outcome::kError;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

Result<JSONValue> RunCode(std::string_view name, std::string_view code, const Values& values,
                          std::chrono::nanoseconds time_limit, Logger* logger,
                          std::size_t memory_limit) {
  Run r;
  r.name = name;
  r.code = code;
  r.values = &values;
  r.logger = logger != nullptr ? logger : &Ignore();
  r.cap = memory_limit;
  r.logger->Enter(name);
  r.start = Clock::now();
  r.deadline = r.start + time_limit;

  const Outcome outcome = Guarded(&r);
  if (r.ctx != nullptr) duk_destroy_heap(r.ctx);

  if (outcome == Outcome::kFatal) {
    return errors::NewErrInternal(fmt::format("Fatal error in {}: {}", name, r.fatal_text));
  }
  if (r.out_of_memory) {
    return errors::NewErrInternal(fmt::format("Fatal error in {}: out of memory", name));
  }
  if (r.timed_out) {
    return errors::NewErrInternal(
        fmt::format("Interrupted javascript execution for {} after {}", name,
                    core::types::FormatDuration(Clock::now() - r.start)));
  }
  if (outcome == Outcome::kNoHeap) {
    return errors::NewErrInternal(fmt::format("Fatal error in {}: out of memory", name));
  }
  if (outcome == Outcome::kError) {
    ReplaceAll(r.error_text, "callstack limit", "Maximum call stack size exceeded");
    ReplaceAll(r.error_text, "C stack depth limit", "Maximum call stack size exceeded");
    if (r.phase == Phase::kRun) {
      return errors::NewErrInternal(fmt::format("{} threw error: {}", name, r.error_text));
    }
    return errors::NewErrInternal(fmt::format("Fatal error in {}: {}", name, r.error_text));
  }
  if (r.invalid_result) {
    return errors::NewErrInternal(fmt::format("{} return value invalid", name));
  }
  return std::move(r.result);
}

}  // namespace crv::core::handler::functions

extern "C" duk_bool_t crv_duk_exec_timeout_check(void* udata) {
  return udata != nullptr &&
         static_cast<crv::core::handler::functions::Run*>(udata)->Expired();
}

extern "C" duk_bool_t crv_duk_run_over(void* udata) {
  if (udata == nullptr) return 0;
  const auto* r = static_cast<crv::core::handler::functions::Run*>(udata);
  return r->timed_out || r->out_of_memory;
}
