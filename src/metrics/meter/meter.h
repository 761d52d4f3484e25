#pragma once

// Rate meters for status answers: exponentially weighted moving averages over 1, 5 and 15 minutes
// with 5 s ticks, gauges computed when read, and histograms over a uniform sample.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "metrics/metrics.h"
#include "utils/clock/clock.h"

namespace crv::metrics::meter {

inline constexpr std::chrono::seconds kTickInterval{5};

// A moving average of an event rate that the caller ticks every kTickInterval.
class EWMA {
 public:
  explicit EWMA(double alpha) : alpha_(alpha) {}
  static EWMA OneMinute();
  static EWMA FiveMinutes();
  static EWMA FifteenMinutes();
  // The smoothing factor of an average over `minutes` with 5 s ticks: 1 - e^(-5/60/minutes).
  static double Alpha(double minutes);

  void Update(int64_t n) { uncounted_.fetch_add(n, std::memory_order_relaxed); }
  // Folds the interval's events in; the first tick sets the average.
  void Tick() { TickN(1); }
  // n ticks at once: the first with the pending events, the others with none.
  void TickN(int64_t n);
  // Events per second.
  double Rate() const;

 private:
  double alpha_;
  std::atomic<int64_t> uncounted_{0};
  mutable std::mutex mu_;
  bool init_ = false;
  double rate_ = 0;  // events per second
};

// Counts events and keeps their 1-, 5- and 15-minute rates. The averages tick as time passes,
// on the next Mark or Snapshot; no thread of its own.
class Meter {
 public:
  explicit Meter(utils::clock::Clock& clock = utils::clock::SystemClock());
  void Mark(int64_t n = 1);

  struct Snapshot {
    int64_t count = 0;
    double rate1 = 0, rate5 = 0, rate15 = 0;  // per second
    double rate_mean = 0;                     // since the meter was made
  };
  Snapshot Read();

 private:
  void Catchup(std::chrono::steady_clock::time_point now);

  utils::clock::Clock& clock_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> next_tick_;  // steady-clock nanoseconds
  metrics::Counter count_;          // striped: marks from many threads do not contend
  alignas(64) std::mutex tick_mu_;
  int64_t ticked_count_ = 0;  // count_ at the last tick; guarded by tick_mu_
  EWMA m1_, m5_, m15_;
};

// A gauge whose value a function computes when it is read.
class FunctionalGauge {
 public:
  explicit FunctionalGauge(std::function<int64_t()> f) : f_(std::move(f)) {}
  int64_t Value() const { return f_ ? f_() : 0; }

 private:
  std::function<int64_t()> f_;
};

// A histogram over a uniform sample (reservoir) of at most `size` observations.
class Histogram {
 public:
  explicit Histogram(size_t size, uint64_t seed = std::random_device{}());
  void Update(int64_t v);

  struct Snapshot {
    int64_t count = 0;  // all observations, also those the sample dropped
    std::vector<int64_t> sorted;
    // The value at quantile q (0..1) of the sample, interpolated; 0 for an empty sample.
    double Percentile(double q) const;
    std::vector<double> Percentiles(std::span<const double> qs) const;
    int64_t Min() const { return sorted.empty() ? 0 : sorted.front(); }
    int64_t Max() const { return sorted.empty() ? 0 : sorted.back(); }
    double Mean() const;
  };
  Snapshot Read() const;

 private:
  mutable std::mutex mu_;
  size_t size_;
  int64_t count_ = 0;
  std::vector<int64_t> values_;
  std::mt19937_64 rng_;
};

}  // namespace crv::metrics::meter
