#pragma once

// The log of one road: the message's fields and those each step adds, built only when the road's
// outcome would reach an output, and one entry at the end.

#include <chrono>
#include <string_view>
#include <utility>

#include "api/logfields/logfields.h"
#include "log/log.h"

namespace crv::core::broker {

class RoadLog {
 public:
  template <class M>
  RoadLog(const log::InterfacePtr& base, const M& m)
      : base_(base), on_(base->Enabled(log::Level::kWarn)) {
    if (on_) fields_ = api::logfields::ForMessage(m);
  }

  bool on() const { return on_; }
  // Whether a success reaches an output.
  bool info() const { return base_->Enabled(log::Level::kInfo); }
  // Writes name, or replaces its earlier value.
  void Add(std::string_view name, log::Value v) {
    if (!on_) return;
    for (log::Field& f : fields_) {
      if (f.name().view() == name) {
        f = log::Field(log::Str(name), std::move(v));
        f.Own();
        return;
      }
    }
    // Values may borrow text that the road drops before it logs.
    fields_.emplace_back(log::Str(name), std::move(v)).Own();
  }

  void Failed(std::string_view text, const Error& err, log::Level level) {
    if (!on_) return;
    base_->WithFields(fields_)->WithError(err)->Log(level, log::Message(text), {});
  }
  void Handled(std::string_view text, std::chrono::nanoseconds took) {
    if (!base_->Enabled(log::Level::kInfo)) return;
    Add("Duration", took);
    base_->WithFields(fields_)->Info(text);
  }
  void Debug(std::string_view text) {
    if (base_->Enabled(log::Level::kDebug)) base_->WithFields(fields_)->Debug(text);
  }
  void Warn(std::string_view text) {
    if (on_) base_->WithFields(fields_)->Warn(text);
  }

 private:
  log::InterfacePtr base_;
  bool on_;
  log::Fields fields_;
};

}  // namespace crv::core::broker
