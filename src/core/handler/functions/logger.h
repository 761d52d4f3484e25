#pragma once

// Where the console.log calls of a payload function go. The uplink and downlink chains pass
// Ignore(); the dry runs pass an EntryLogger and hand its entries to the caller.

#include <string>
#include <string_view>
#include <vector>

#include "api/handler/handler.crv.h"

namespace crv::core::handler::functions {

using LogEntry = api::handler::LogEntry;

class Logger {
 public:
  virtual ~Logger() = default;
  // The name of the function about to run.
  virtual void Enter(std::string_view function) = 0;
  // What has been recorded so far.
  virtual std::vector<LogEntry> Entries() const = 0;
  // Whether Log keeps what it is given. Only then does the runner turn a call's arguments into
  // JSON, and it counts what is kept against the run's memory cap.
  virtual bool Keeps() const = 0;
  // One console.log call: the JSON text of each argument, in order ("undefined" for undefined).
  virtual void Log(std::vector<std::string> fields) = 0;
};

// Keeps nothing.
class IgnoreLogger final : public Logger {
 public:
  void Enter(std::string_view) override {}
  std::vector<LogEntry> Entries() const override { return {}; }
  bool Keeps() const override { return false; }
  void Log(std::vector<std::string>) override {}
};

// The logger that keeps nothing; it holds no state, so every run and thread may share it.
Logger& Ignore();

// Keeps every call as one entry named after the function last entered. One run at a time.
class EntryLogger final : public Logger {
 public:
  void Enter(std::string_view function) override { function_ = function; }
  std::vector<LogEntry> Entries() const override { return logs_; }
  bool Keeps() const override { return true; }
  void Log(std::vector<std::string> fields) override;

 private:
  std::vector<LogEntry> logs_;
  std::string function_;
};

}  // namespace crv::core::handler::functions
