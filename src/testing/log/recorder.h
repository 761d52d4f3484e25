#pragma once

// A logger that keeps every entry it is given, with its fields as text, for tests that check what
// was logged. Safe to use from any thread; derived loggers write into the same record.

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace crv::test {

struct LogEntry {
  log::Level level = log::Level::kInfo;
  std::string message;
  std::map<std::string, std::string, std::less<>> fields;  // strings as they are, others as "?"

  bool Has(std::string_view name) const { return fields.find(name) != fields.end(); }
  std::string Field(std::string_view name) const;
};

class LogRecorder {
 public:
  LogRecorder();
  // The logger that writes into this record.
  log::InterfacePtr logger() const { return logger_; }
  std::vector<LogEntry> Entries() const;
  // The entries whose message is m.
  std::vector<LogEntry> With(std::string_view m) const;
  std::size_t Count(std::string_view m) const { return With(m).size(); }

  struct Shared {
    mutable std::mutex mu;
    std::vector<LogEntry> entries;
  };

 private:
  std::shared_ptr<Shared> shared_;
  log::InterfacePtr logger_;
};

}  // namespace crv::test
