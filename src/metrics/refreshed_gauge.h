#pragma once

// A gauge of what slow sources count (records in Redis): a refresh, run on a worker, sums the
// sources; a scrape reads the sum of the last refresh and never waits on a source.
//
//   RefreshedGauge gauge({.Namespace = "crv", .Subsystem = "handler", .Name = "registered_devices",
//                         .Help = "Registered devices."});
//   gauge.AddStore(store);                        // or AddSource([store] { return store->Count();
//   }) DefaultRegistry().MustRegister(gauge.Collector()); timers.Every(60s, [&pool, &gauge] {
//   (void)pool.TrySubmit([&gauge] { gauge.Refresh(); }); });

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "metrics/metrics.h"
#include "utils/errors/result.h"

namespace crv::metrics {

class RefreshedGauge {
 public:
  using Source = std::function<Result<std::uint64_t>()>;

  explicit RefreshedGauge(const Opts& opts);

  void AddSource(Source source);
  // A source that counts with the store's Count().
  template <class S>
  void AddStore(std::shared_ptr<S> store) {
    AddSource([s = std::move(store)] { return s->Count(); });
  }
  // The gauge becomes the sum over the sources; a source that fails adds nothing. Blocks as long
  // as the sources do.
  void Refresh();
  void RefreshGauge() { Refresh(); }

  double Value() const { return value_->load(std::memory_order_relaxed); }
  // To register with a registry; it reads the value only.
  std::shared_ptr<metrics::Collector> Collector() const { return collector_; }

 private:
  std::mutex mu_;
  std::vector<Source> sources_;
  std::shared_ptr<std::atomic<double>> value_;
  std::shared_ptr<metrics::Collector> collector_;
};

}  // namespace crv::metrics
