#pragma once

// A small Prometheus registry: counters, gauges and histograms with label vectors, gauges computed
// at scrape time, and the text exposition format 0.0.4.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/errors/result.h"

namespace crv::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Name parts of a metric; the exposed name is Namespace, Subsystem and Name joined by underscores,
// empty parts left out.
struct Opts {
  std::string Namespace = {};
  std::string Subsystem = {};
  std::string Name = {};
  std::string Help = {};
};

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Appends a sample value as Prometheus writes it ("+Inf", "-Inf", "NaN", shortest round trip).
void AppendFloat(std::string& out, double v);

namespace internal {
// The stripe of the calling thread: threads are spread over the stripes round-robin.
size_t ThreadStripe();
}  // namespace internal

// Increments land on one of several stripes, each on a cache line of its own, so that threads
// counting into the same counter do not fight over one line; reading sums the stripes.
class Counter {
 public:
  static constexpr size_t kStripes = 16;

  void Inc() { stripes_[internal::ThreadStripe()].n.fetch_add(1, std::memory_order_relaxed); }
  // Negative amounts are ignored: a counter never goes down.
  void Add(double v);
  double Value() const;

 private:
  struct alignas(64) Stripe {
    std::atomic<uint64_t> n{0};
  };
  Stripe stripes_[kStripes];
  alignas(64) std::atomic<double> floats_{0};  // fractional amounts, rare
};

// Each metric has a cache line of its own: updates from many threads must not slow down the
// lookups that read neighbouring memory.
class alignas(64) Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class alignas(64) Histogram {
 public:
  // Upper bounds, ascending; the +Inf bucket is implicit.
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

std::vector<double> DefBuckets();
std::vector<double> LinearBuckets(double start, double width, int count);
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// Something the registry exposes: one metric family.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  virtual const std::vector<std::string>& LabelNames() const = 0;
  // Appends HELP, TYPE and the samples in the text format.
  virtual void Write(std::string& out) const = 0;
};

namespace internal {

// Children of a vector by label values. Lookups read an immutable snapshot through one atomic load,
// so increments from many threads share no written cache line but the metric's own.
class ChildIndex {
 public:
  using Make = std::function<std::shared_ptr<void>()>;
  ChildIndex() = default;
  ~ChildIndex();
  ChildIndex(const ChildIndex&) = delete;
  ChildIndex& operator=(const ChildIndex&) = delete;

  void* Find(std::span<const std::string_view> values, const Make& make);
  // Children sorted by their label values.
  std::vector<std::pair<std::vector<std::string>, void*>> Sorted() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Map = std::unordered_map<std::string, void*, StringHash, std::equal_to<>>;

  std::atomic<const Map*> current_{nullptr};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<const Map>> maps_;  // every snapshot, freed with the index
  Map pending_;                                   // children not yet in a snapshot
  std::map<std::vector<std::string>, std::shared_ptr<void>> sorted_;
};

void WriteHeader(std::string& out, const std::string& name, const std::string& help,
                 std::string_view type);
// `{a="x",b="y"` without the closing brace; empty when there are no labels and no extra.
void WriteLabels(std::string& out, const std::vector<std::string>& names,
                 const std::vector<std::string>& values);
void AppendEscapedLabelValue(std::string& out, std::string_view v);

}  // namespace internal

template <class M>
class Vec : public Collector {
 public:
  const std::string& Name() const override { return name_; }
  const std::vector<std::string>& LabelNames() const override { return labels_; }
  const std::string& Help() const { return help_; }

  // The child for these label values, made on first use. The reference stays valid for the life of
  // the vector. A wrong number of values yields a child that is never exposed.
  template <class... S>
  M& WithLabelValues(const S&... values) {
    std::string_view v[sizeof...(S) == 0 ? 1 : sizeof...(S)] = {std::string_view(values)...};
    return Lookup(std::span<const std::string_view>(v, sizeof...(S)));
  }
  M& WithLabelValues(std::span<const std::string_view> values) { return Lookup(values); }
  M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return Lookup(std::span<const std::string_view>(values.begin(), values.size()));
  }

 protected:
  Vec(const Opts& o, std::vector<std::string> labels)
      : name_(BuildFQName(o.Namespace, o.Subsystem, o.Name)),
        help_(o.Help),
        labels_(std::move(labels)) {}

  virtual M* MakeChild() const = 0;

  template <class F>
  void ForEach(F f) const {
    for (auto& [values, child] : index_.Sorted()) f(values, *static_cast<const M*>(child));
  }

  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;

 private:
  M& Lookup(std::span<const std::string_view> values) {
    if (values.size() != labels_.size()) {
      std::call_once(stray_once_, [this] { stray_.reset(MakeChild()); });
      return *stray_;
    }
    return *static_cast<M*>(
        index_.Find(values, [this] { return std::shared_ptr<void>(MakeChild()); }));
  }

  mutable internal::ChildIndex index_;
  std::once_flag stray_once_;
  std::unique_ptr<M> stray_;
};

class CounterVec : public Vec<Counter> {
 public:
  CounterVec(const Opts& o, std::vector<std::string> labels = {}) : Vec(o, std::move(labels)) {}
  void Write(std::string& out) const override;

 protected:
  Counter* MakeChild() const override { return new Counter; }
};

class GaugeVec : public Vec<Gauge> {
 public:
  GaugeVec(const Opts& o, std::vector<std::string> labels = {}) : Vec(o, std::move(labels)) {}
  void Write(std::string& out) const override;

 protected:
  Gauge* MakeChild() const override { return new Gauge; }
};

class HistogramVec : public Vec<Histogram> {
 public:
  // Empty bounds mean DefBuckets().
  HistogramVec(const Opts& o, std::vector<std::string> labels = {},
               std::vector<double> bounds = {});
  void Write(std::string& out) const override;
  const std::vector<double>& bounds() const { return bounds_; }

 protected:
  Histogram* MakeChild() const override { return new Histogram(bounds_); }

 private:
  std::vector<double> bounds_;
};

// A gauge whose value a function computes at each scrape.
class GaugeFunc : public Collector {
 public:
  GaugeFunc(const Opts& o, std::function<double()> f);
  const std::string& Name() const override { return name_; }
  const std::vector<std::string>& LabelNames() const override { return labels_; }
  void Write(std::string& out) const override;

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  std::function<double()> f_;
};

class Registry {
 public:
  // Fails on an invalid metric or label name and on a second collector of the same name.
  Status Register(std::shared_ptr<Collector> c);
  // Register, or end the process with the error on standard error.
  void MustRegister(std::shared_ptr<Collector> c);
  bool Unregister(const std::string& name);
  // The text exposition of every collector, families ordered by name.
  std::string Gather() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry that the metrics endpoint exposes.
Registry& DefaultRegistry();

}  // namespace crv::metrics
