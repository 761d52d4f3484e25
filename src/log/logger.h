#pragma once

// The structured-logging core that the Interface adapters sit on: a logger with a level and one
// handler, finished entries, level filters and a fan-out.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.h"
#include "log/value.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"

namespace crv::log {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Deadline = std::chrono::steady_clock::time_point;

// A message given as text or as a format and its arguments ("{}" placeholders), formatted only
// when some output writes the entry.
class Message {
 public:
  Message(std::string_view text) : text_(text) {}  // NOLINT
  Message(const char* text) : text_(text) {}       // NOLINT
  Message(fmt::string_view format, fmt::format_args args)
      : text_(format.data(), format.size()), args_(args), formatted_(true) {}

  // The text, formatted into buf when needed.
  std::string_view Text(std::string& buf) const;

 private:
  std::string_view text_;
  fmt::format_args args_;
  bool formatted_ = false;
};

// A finished entry as handlers receive it. Its views are valid only during HandleLog.
struct Entry {
  Level level = Level::kInfo;
  Time time = {};
  std::string_view message = {};
  std::span<const Field> fields = {};  // merged, ordered by name, each name once
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status HandleLog(const Entry& e) = 0;
  // Writes out what the handler holds back, waiting until the deadline at most.
  virtual void Flush(Deadline) {}
  // The lowest level this handler writes, so that loggers can skip work for the others.
  virtual Level MinLevel() const { return Level::kDebug; }
};

// Passes on entries at its level or above.
class LevelFilter : public Handler {
 public:
  LevelFilter(Level level, std::shared_ptr<Handler> next) : level_(level), next_(std::move(next)) {}
  Status HandleLog(const Entry& e) override;
  void Flush(Deadline d) override { next_->Flush(d); }
  Level MinLevel() const override;

 private:
  Level level_;
  std::shared_ptr<Handler> next_;
};

// Hands each entry to its handlers in order, stopping at the first that fails.
class Multi : public Handler {
 public:
  explicit Multi(std::vector<std::shared_ptr<Handler>> handlers) : handlers_(std::move(handlers)) {}
  Status HandleLog(const Entry& e) override;
  void Flush(Deadline d) override;
  Level MinLevel() const override;

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

class Logger {
 public:
  struct Options {
    // How long a fatal entry waits for the outputs to flush.
    std::chrono::milliseconds fatal_flush{2000};
    // Ends the process after a fatal entry; tests replace it.
    std::function<void(int status)> exit = {};
    utils::clock::Clock* clock = nullptr;  // stamps the entries; the host's clock when null
    std::FILE* err = nullptr;              // standard error when null
  };
  Logger(Level level, std::shared_ptr<Handler> handler) : Logger(level, handler, Options{}) {}
  Logger(Level level, std::shared_ptr<Handler> handler, Options o);

  bool Enabled(Level l) const {
    return l >= level_.load(std::memory_order_relaxed) && l >= handler_min_;
  }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }

  // Writes one entry from the logger's kept fields and the call's own (later ones win). A failing
  // handler is reported on standard error; after a fatal entry the outputs are flushed and the
  // process ends with status 1.
  void Write(Level l, const Message& m, std::span<const Field> kept, std::span<const Field> extra);
  void Flush(Deadline d) { handler_->Flush(d); }

 private:
  std::atomic<Level> level_;
  std::shared_ptr<Handler> handler_;
  Level handler_min_;
  Options opts_;
  utils::clock::Clock& clock_;
};

}  // namespace crv::log
