#pragma once

// Counts every log call by level into crv_log_messages_total, in front of any logger.

#include <memory>

#include "log/log.h"
#include "metrics/metrics.h"

namespace crv::log::prometheus {

// The counter, registered in the default registry when the program starts.
metrics::CounterVec& LogCounter();

class Prom final : public Interface {
 public:
  explicit Prom(InterfacePtr next);
  bool Enabled(Level l) const override { return next_->Enabled(l); }
  void Log(Level l, const Message& m, std::span<const Field> fields) override;
  InterfacePtr With(std::span<const Field> fields) const override;

 private:
  InterfacePtr next_;
};

InterfacePtr Wrap(InterfacePtr next);

}  // namespace crv::log::prometheus
