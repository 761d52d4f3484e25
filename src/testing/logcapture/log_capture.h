#pragma once

// A logger for tests that keeps every entry, at every level, in the forms the outputs write
// (a JSON line and a console line), so that a test can check what was logged and that no secret
// was.
//
//   crv::test::LogCapture logs;
//   Client client(..., logs.logger());
//   EXPECT_EQ(logs.All().find(password), std::string::npos);

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace crv::test {

class LogCapture {
 public:
  struct Entry {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // as the JSON line shows them
    std::string json, console;

    bool Has(std::string_view name) const;
    // The field's value as the JSON line shows it (strings without quotes); "" when absent.
    std::string Field(std::string_view name) const;
  };

  LogCapture();

  const log::InterfacePtr& logger() const { return logger_; }
  std::vector<Entry> Entries() const;
  // The entries whose message is m.
  std::vector<Entry> With(std::string_view m) const;
  std::size_t Count(std::string_view m) const { return With(m).size(); }
  // Every line of every output form, one after the other.
  std::string All() const;

 private:
  struct Recorder;
  std::shared_ptr<Recorder> recorder_;
  log::InterfacePtr logger_;
};

}  // namespace crv::test
