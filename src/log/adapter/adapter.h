#pragma once

// Turns the logging core's Logger into the logging Interface.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "log/logger.h"

namespace crv::log::adapter {

// The level reader that MustParseLevel uses; replaceable.
extern std::function<Result<Level>(std::string_view)> ParseLevel;

class InterfaceWrapper final : public Interface {
 public:
  explicit InterfaceWrapper(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  bool Enabled(Level l) const override { return logger_->Enabled(l); }
  void Log(Level l, const Message& m, std::span<const Field> fields) override {
    logger_->Write(l, m, {}, fields);
  }
  InterfacePtr With(std::span<const Field> fields) const override;

  // Sets the logger's level from text; text that is no level ends the process with the fatal
  // entry "Could not parse log level".
  void MustParseLevel(std::string_view text);

  Logger& logger() { return *logger_; }

 private:
  std::shared_ptr<Logger> logger_;
};

// A derived logger: the core logger and the fields collected so far.
class EntryWrapper final : public Interface {
 public:
  EntryWrapper(std::shared_ptr<Logger> logger, std::vector<Field> fields)
      : logger_(std::move(logger)), fields_(std::move(fields)) {}

  bool Enabled(Level l) const override { return logger_->Enabled(l); }
  void Log(Level l, const Message& m, std::span<const Field> fields) override {
    logger_->Write(l, m, fields_, fields);
  }
  InterfacePtr With(std::span<const Field> fields) const override;

 private:
  std::shared_ptr<Logger> logger_;
  std::vector<Field> fields_;  // owned, in the order they were added
};

std::shared_ptr<InterfaceWrapper> Wrap(std::shared_ptr<Logger> logger);

}  // namespace crv::log::adapter
