#pragma once

// The logging interface every component uses: leveled entries of a message and named fields, and
// derived loggers that carry fields into every entry they write.
//
//   log->Info("Handled uplink", {{"Duration", elapsed}, {"AppID", app_id}});
//   log->WithField("GatewayID", id)->Warnf("Dropped {} frames", n);
//
// Formats use "{}" placeholders. Fields given at the call are borrowed for that call only; derived
// loggers keep copies of theirs.

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "log/level.h"
#include "log/logger.h"
#include "log/value.h"

namespace crv::log {

class Interface {
 public:
  virtual ~Interface() = default;

  // Whether an entry at this level would reach any output (counting happens either way).
  virtual bool Enabled(Level l) const = 0;
  virtual void Log(Level l, const Message& m, std::span<const Field> fields) = 0;
  // A logger that adds these fields to every entry; the receiver does not change.
  virtual std::shared_ptr<Interface> With(std::span<const Field> fields) const = 0;

  void Debug(std::string_view m, std::initializer_list<Field> f = {}) { L(Level::kDebug, m, f); }
  void Info(std::string_view m, std::initializer_list<Field> f = {}) { L(Level::kInfo, m, f); }
  void Warn(std::string_view m, std::initializer_list<Field> f = {}) { L(Level::kWarn, m, f); }
  void Error(std::string_view m, std::initializer_list<Field> f = {}) { L(Level::kError, m, f); }
  // Ends the process with status 1 after the outputs have the entry (not on the discarding logger).
  void Fatal(std::string_view m, std::initializer_list<Field> f = {}) { L(Level::kFatal, m, f); }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    F(Level::kDebug, f, fmt::make_format_args(a...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    F(Level::kInfo, f, fmt::make_format_args(a...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    F(Level::kWarn, f, fmt::make_format_args(a...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    F(Level::kError, f, fmt::make_format_args(a...));
  }
  template <class... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) {
    F(Level::kFatal, f, fmt::make_format_args(a...));
  }

  std::shared_ptr<Interface> WithField(Str name, Value v) const;
  std::shared_ptr<Interface> WithFields(const Fields& fields) const;
  // Adds the field "error" with the error's text.
  std::shared_ptr<Interface> WithError(const utils::errors::Error& err) const;

 private:
  void L(Level l, std::string_view m, std::initializer_list<Field> f) {
    Log(l, Message(m), std::span<const Field>(f.begin(), f.size()));
  }
  void F(Level l, fmt::string_view f, fmt::format_args a) { Log(l, Message(f, a), {}); }
};

using InterfacePtr = std::shared_ptr<Interface>;

// A logger that discards everything; its Fatal returns.
InterfacePtr Noop();

// The process-wide default logger: the discarding one until Set. Code that is handed no logger
// uses it.
Interface& Get();
InterfacePtr Default();
// Installs the process logger; meant to be called once at start-up, before other threads log.
void Set(InterfacePtr logger);

}  // namespace crv::log
