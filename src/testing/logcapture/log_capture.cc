/*
 * Stores each log entry as a JSON line, a console line and a list of fields. The recorder is the
 * handler behind the wrapped logger, and the queries work on copies taken under its lock.
 */
#include "testing/logcapture/log_capture.h"

#include <nlohmann/json.hpp>

#include "log/adapter/adapter.h"
#include "log/handlers/cli/cli.h"
#include "log/json.h"
#include "log/logger.h"

namespace crv::test {

struct LogCapture::Recorder : log::Handler {
  mutable std::mutex mu;
  std::vector<Entry> entries;

  Status HandleLog(const log::Entry& e) override {
    Entry out{e.level, std::string(e.message), {}, {}, {}};
    log::AppendEntryJSON(out.json, e);
    log::handlers::cli::Handler::Format(out.console, e, false);
    // Parsing without exceptions: bad JSON yields a value that is no object, so the entry is still
    // kept, with no fields.
    const nlohmann::json j = nlohmann::json::parse(out.json, nullptr, false);
    if (j.is_object() && j.contains("fields") && j["fields"].is_object()) {
      for (const auto& [k, v] : j["fields"].items()) {
        // Text goes in without its quotes, anything else as JSON: "a" becomes a, and 5 becomes
        // "5".
        out.fields.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
    std::lock_guard lock(mu);
    entries.push_back(std::move(out));
    return {};
  }
};

LogCapture::LogCapture()
    : recorder_(std::make_shared<Recorder>()),
      logger_(log::adapter::Wrap(std::make_shared<log::Logger>(log::Level::kDebug, recorder_))) {}

std::vector<LogCapture::Entry> LogCapture::Entries() const {
  std::lock_guard lock(recorder_->mu);
  return recorder_->entries;
}

bool LogCapture::Entry::Has(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return true;
  }
  return false;
}

std::string LogCapture::Entry::Field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return {};
}

std::vector<LogCapture::Entry> LogCapture::With(std::string_view m) const {
  std::vector<Entry> out;
  // The loop runs over a copy, so the move does not empty the recorded entries.
  for (auto& e : Entries()) {
    if (e.message == m) out.push_back(std::move(e));
  }
  return out;
}

std::string LogCapture::All() const {
  std::string all;
  // Only the JSON gets a line end here; the console text is added as Format wrote it.
  for (const auto& e : Entries()) all += e.json + "\n" + e.console;
  return all;
}

}  // namespace crv::test
