/*
 * Builds each log call into a LogEntry and appends it to a record that the LogRecorder and all
 * loggers derived from its own share through one shared_ptr, so the record lives as long as any of
 * them.
 */
#include "testing/log/recorder.h"

#include <utility>

namespace crv::test {
namespace {

class Recording final : public log::Interface {
 public:
  Recording(std::shared_ptr<LogRecorder::Shared> shared, log::Fields kept)
      : shared_(std::move(shared)), kept_(std::move(kept)) {
    // The kept fields are used in later Log calls, when the caller's span may be gone.
    for (auto& f : kept_) f.Own();
  }

  bool Enabled(log::Level) const override { return true; }

  void Log(log::Level l, const log::Message& m, std::span<const log::Field> fields) override {
    LogEntry e;
    e.level = l;
    std::string buf;
    e.message = std::string(m.Text(buf));
    auto add = [&e](const log::Field& f) {
      const log::Value& v = f.value();
      // Assignment lets the last of equal names win, so a field of the call replaces a kept one.
      e.fields[std::string(f.name().view())] =
          v.kind() == log::Value::Kind::kString ? std::string(v.text()) : std::string("?");
    };
    for (const auto& f : kept_) add(f);
    for (const auto& f : fields) add(f);
    // Taken only once the entry is built, to keep the locked part short.
    std::lock_guard lock(shared_->mu);
    shared_->entries.push_back(std::move(e));
  }

  log::InterfacePtr With(std::span<const log::Field> fields) const override {
    log::Fields all = kept_;
    all.insert(all.end(), fields.begin(), fields.end());
    return std::make_shared<Recording>(shared_, std::move(all));
  }

 private:
  std::shared_ptr<LogRecorder::Shared> shared_;
  log::Fields kept_;
};

}  // namespace

std::string LogEntry::Field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

LogRecorder::LogRecorder()
    : shared_(std::make_shared<Shared>()),
      logger_(std::make_shared<Recording>(shared_, log::Fields{})) {}

std::vector<LogEntry> LogRecorder::Entries() const {
  std::lock_guard lock(shared_->mu);
  return shared_->entries;
}

std::vector<LogEntry> LogRecorder::With(std::string_view m) const {
  std::vector<LogEntry> out;
  // Entries returns a copy, so moving out of it leaves the record whole.
  for (auto& e : Entries()) {
    if (e.message == m) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace crv::test
