#include "log/prometheus/prometheus.h"

#include <array>

namespace crv::log::prometheus {

namespace {

struct Counters {
  std::shared_ptr<metrics::CounterVec> vec =
      std::make_shared<metrics::CounterVec>(metrics::Opts{.Namespace = "crv",
                                                          .Subsystem = "log",
                                                          .Name = "messages_total",
                                                          .Help = "Total log messages."},
                                            std::vector<std::string>{"level"});
  // One child per level, looked up once.
  std::array<metrics::Counter*, 5> by_level{};

  Counters() {
    for (int l = 0; l < 5; ++l) {
      by_level[l] = &vec->WithLabelValues(LevelName(static_cast<Level>(l)));
    }
    metrics::DefaultRegistry().MustRegister(vec);
  }
};

Counters& counters() {
  static Counters* c = new Counters;  // outlives every logger, also during exit
  return *c;
}

// Registered before the program's entry point, so every process exposes the counter.
[[maybe_unused]] const bool registered = (counters(), true);

}  // namespace

metrics::CounterVec& LogCounter() { return *counters().vec; }

Prom::Prom(InterfacePtr next) : next_(std::move(next)) {}

void Prom::Log(Level l, const Message& m, std::span<const Field> fields) {
  auto i = static_cast<size_t>(l);
  if (i < 5) counters().by_level[i]->Inc();
  next_->Log(l, m, fields);
}

InterfacePtr Prom::With(std::span<const Field> fields) const {
  return std::make_shared<Prom>(next_->With(fields));
}

InterfacePtr Wrap(InterfacePtr next) { return std::make_shared<Prom>(std::move(next)); }

}  // namespace crv::log::prometheus
