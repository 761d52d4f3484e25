/*
 * Takes metric updates from many threads and turns them into Prometheus text. A label vector
 * passes its label values to ChildIndex::Find, which returns the one child for them; the caller
 * then updates that child with relaxed atomics. Registration checks names and puts the collector
 * in a map. Registry::Gather copies the collector list under its mutex, then has each collector
 * write a header and its children in label order. Writers go on during a scrape, so the samples of
 * one exposition need not belong to the same instant.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "utils/encoding/json_string.h"

namespace crv::metrics {

namespace {

void AtomicAdd(std::atomic<double>& a, double v) {
  double old = a.load(std::memory_order_relaxed);
  // A failed exchange loads the current value into old, so the next try adds to what another
  // thread just stored and no addition is lost.
  while (!a.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
  }
}

bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    // A digit may not come first: "a9" passes, "9a" does not. The colon is accepted here but not
    // in label names.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Escapes a backslash and a line feed (and a double quote when quote is set), and writes U+FFFD
// for every byte that is not part of valid UTF-8: a scraper rejects text that is not UTF-8.
void AppendEscaped(std::string& out, std::string_view v, bool quote) {
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (const size_t n = utils::encoding::UTF8SequenceLen(v, i); n == 0) {
      // One byte is consumed per replacement and decoding resumes at the next, so a three-byte
      // encoded surrogate gives three U+FFFD.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(v.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
}

void WriteSample(std::string& out, const std::string& name, std::string_view suffix,
                 const std::vector<std::string>& names, const std::vector<std::string>& values,
                 double v) {
  out += name;
  out += suffix;
  if (!names.empty()) {
    // WriteLabels leaves the brace open, so it is closed here. A metric without labels gets no
    // braces.
    internal::WriteLabels(out, names, values);
    out += '}';
  }
  out += ' ';
  AppendFloat(out, v);
  out += '\n';
}

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // An empty name gives an empty result even when the other parts are set, and Register then
  // refuses it instead of exposing a bare prefix.
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem}) {
    if (part.empty()) continue;
    out += part;
    out += '_';
  }
  out += name;
  return out;
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

namespace internal {
size_t ThreadStripe() {
  static std::atomic<size_t> next{0};
  // The remainder wraps the ticket: with 16 stripes the first thread gets stripe 0 and the
  // seventeenth gets 0 again. Threads may share a stripe, so its updates still have to be atomic.
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed) % Counter::kStripes;
  return mine;
}
}  // namespace internal

void Counter::Add(double v) {
  // Written as a negation so that NaN, which compares false with everything, is dropped along with
  // zero and negative amounts.
  if (!(v > 0)) return;
  // Whole amounts below 1e15 fit the integer stripes exactly; Add(2) goes there. Add(0.5), larger
  // amounts and +Inf go to the shared double, as converting an infinity to uint64_t is undefined.
  if (v == std::floor(v) && v < 1e15) {
    stripes_[internal::ThreadStripe()].n.fetch_add(static_cast<uint64_t>(v),
                                                   std::memory_order_relaxed);
  } else {
    AtomicAdd(floats_, v);
  }
}

// Sums the stripes as integers before converting, then adds the fractional part. Increments that
// run at the same time may or may not be included.
double Counter::Value() const {
  uint64_t n = 0;
  for (const Stripe& s : stripes_) n += s.n.load(std::memory_order_relaxed);
  return static_cast<double>(n) + floats_.load(std::memory_order_relaxed);
}

void Gauge::Add(double v) { AtomicAdd(value_, v); }

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // The first bucket whose upper bound is at least v. NaN is below no bound and lands in +Inf only
  // (lower_bound would put it in the first bucket: no bound compares less than NaN); it counts,
  // and the sum becomes NaN, as in the Prometheus clients.
  const size_t i = std::isnan(v)
                       ? bounds_.size()
                       : std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  // With bounds 1 and 2, an observation of 1.5 adds to slot 1 alone and 7 adds to slot 2, the +Inf
  // slot. Slots are not cumulative here; Read adds them up.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_, v);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  // The count is taken from the bucket total, not from a counter of its own, so it equals the +Inf
  // bucket even while observations arrive. The sum is loaded separately and may be slightly ahead
  // or behind.
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// Start 1, width 2 and count 3 give 1, 3, 5. A count of zero or less gives an empty list, which
// HistogramVec replaces with DefBuckets().
std::vector<double> LinearBuckets(double start, double width, int count) {
  std::vector<double> b;
  for (int i = 0; i < count; ++i) b.push_back(start + width * i);
  return b;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> b;
  for (int i = 0; i < count; ++i, start *= factor) b.push_back(start);
  return b;
}

namespace internal {

ChildIndex::~ChildIndex() = default;

void* ChildIndex::Find(std::span<const std::string_view> values, const Make& make) {
  // Key: each value but the last behind its length (a 7-bit group per byte, high bit set on all
  // but the last byte), then the last value as it is. No two lists of values give one key, whatever
  // bytes the values hold; every lookup of one index has the same number of values. One label
  // needs no encoding.
  char buf[256];
  std::string heap;
  std::string_view key;
  // With a single label the key views the caller's bytes directly, so a lookup copies nothing.
  if (values.size() == 1) {
    key = values[0];
  } else {
    // The length is computed first so that the key is built in one pass, on the stack up to 256
    // bytes and on the heap beyond. This loop must count exactly the bytes the writing loop below
    // emits. No values at all give the empty key.
    size_t len = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      len += values[i].size();
      if (i + 1 < values.size()) {
        for (size_t n = values[i].size(); n >= 0x80; n >>= 7) ++len;
        ++len;
      }
    }
    char* p = buf;
    if (len > sizeof(buf)) {
      heap.resize(len);
      p = heap.data();
    }
    char* w = p;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i + 1 < values.size()) {
        size_t n = values[i].size();
        // Low groups come first: a length of 300 is written as 0xAC 0x02, since 300 is 2 * 128 +
        // 44.
        for (; n >= 0x80; n >>= 7) *w++ = static_cast<char>(0x80 | (n & 0x7F));
        *w++ = static_cast<char>(n);
      }
      w = std::copy(values[i].begin(), values[i].end(), w);
    }
    key = std::string_view(p, len);
  }
  // The acquire load pairs with the release store below, so a reader that sees the new pointer
  // also sees the filled map. Published maps are not modified again.
  if (const Map* m = current_.load(std::memory_order_acquire)) {
    if (auto it = m->find(key); it != m->end()) return it->second;
  }
  std::lock_guard lock(mu_);
  // Looked up again under the lock: another thread may have made this child, or published it,
  // since the first look. Without this, two threads could each create a child for the same labels.
  const Map* m = current_.load(std::memory_order_relaxed);
  if (m) {
    if (auto it = m->find(key); it != m->end()) return it->second;
  }
  if (auto it = pending_.find(key); it != pending_.end()) return it->second;
  std::shared_ptr<void> child = make();
  void* raw = child.get();
  pending_.emplace(std::string(key), raw);
  // sorted_ owns the child; the maps hold raw pointers to it. Nothing is erased from sorted_, so
  // the returned pointer lasts as long as the index.
  sorted_.emplace(std::vector<std::string>(values.begin(), values.end()), std::move(child));
  // Snapshots are republished when the pending set has grown by a quarter, so the retired ones,
  // which a concurrent lookup may still read, add up to a few times the live one.
  size_t live = m ? m->size() : 0;
  // An empty index publishes its first child at once; with 40 live children it waits for 10
  // pending ones. Until then a pending child is found under the lock.
  if (pending_.size() >= std::max<size_t>(1, live / 4)) {
    auto next = std::make_unique<Map>(m ? *m : Map());
    next->merge(pending_);
    pending_.clear();
    // Stored after the merge is complete. The pending set is already empty by then, but a lookup
    // that misses the old map waits for the mutex and then sees the new one.
    current_.store(next.get(), std::memory_order_release);
    maps_.push_back(std::move(next));
  }
  return raw;
}

// Copies the label values under the lock so that the caller can format samples without blocking
// the creation of children.
std::vector<std::pair<std::vector<std::string>, void*>> ChildIndex::Sorted() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::vector<std::string>, void*>> out;
  out.reserve(sorted_.size());
  for (auto& [k, v] : sorted_) out.emplace_back(k, v.get());
  return out;
}

void WriteHeader(std::string& out, const std::string& name, const std::string& help,
                 std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendEscapedLabelValue(std::string& out, std::string_view v) { AppendEscaped(out, v, true); }

void WriteLabels(std::string& out, const std::vector<std::string>& names,
                 const std::vector<std::string>& values) {
  out += '{';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    // A name without a matching value is written with an empty value.
    AppendEscapedLabelValue(out, i < values.size() ? values[i] : std::string());
    out += '"';
  }
}

}  // namespace internal

void CounterVec::Write(std::string& out) const {
  internal::WriteHeader(out, name_, help_, "counter");
  ForEach([&](const std::vector<std::string>& values, const Counter& c) {
    WriteSample(out, name_, "", labels_, values, c.Value());
  });
}

void GaugeVec::Write(std::string& out) const {
  internal::WriteHeader(out, name_, help_, "gauge");
  ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
    WriteSample(out, name_, "", labels_, values, g.Value());
  });
}

HistogramVec::HistogramVec(const Opts& o, std::vector<std::string> labels,
                           std::vector<double> bounds)
    : Vec(o, std::move(labels)), bounds_(bounds.empty() ? DefBuckets() : std::move(bounds)) {
  // Observe searches by bisection and needs ascending bounds. A repeated bound would give two
  // series with the same le, and an explicit +Inf would repeat the implicit one: {2, 1, 2, +Inf}
  // becomes {1, 2}. Children are made on first use, so they get the cleaned bounds.
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  if (!bounds_.empty() && std::isinf(bounds_.back()) && bounds_.back() > 0) bounds_.pop_back();
}

void HistogramVec::Write(std::string& out) const {
  internal::WriteHeader(out, name_, help_, "histogram");
  std::vector<std::string> names = labels_;
  names.push_back("le");
  ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
    Histogram::Snapshot s = h.Read();
    std::vector<std::string> v = values;
    // One extra slot at the end lines up with the "le" name and is refilled for each bucket; the
    // sum and count lines use the original labels without it.
    v.emplace_back();
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      v.back().clear();
      if (i < bounds_.size()) {
        AppendFloat(v.back(), bounds_[i]);
      } else {
        v.back() = "+Inf";
      }
      WriteSample(out, name_, "_bucket", names, v, static_cast<double>(s.cumulative[i]));
    }
    WriteSample(out, name_, "_sum", labels_, values, s.sum);
    WriteSample(out, name_, "_count", labels_, values, static_cast<double>(s.count));
  });
}

GaugeFunc::GaugeFunc(const Opts& o, std::function<double()> f)
    : name_(BuildFQName(o.Namespace, o.Subsystem, o.Name)), help_(o.Help), f_(std::move(f)) {}

void GaugeFunc::Write(std::string& out) const {
  internal::WriteHeader(out, name_, help_, "gauge");
  // An empty function is written as 0.
  WriteSample(out, name_, "", labels_, {}, f_ ? f_() : 0);
}

Status Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return utils::errors::NewErrInvalidArgument("collector", "can not be empty");
  const std::string& name = c->Name();
  if (!ValidMetricName(name)) {
    return utils::errors::Errorf("\"{}\" is not a valid metric name", name);
  }
  const std::vector<std::string>& labels = c->LabelNames();
  for (auto l = labels.begin(); l != labels.end(); ++l) {
    if (!ValidLabelName(*l)) {
      return utils::errors::Errorf("\"{}\" is not a valid label name for metric \"{}\"", *l, name);
    }
    // One name twice gives samples that a scraper refuses.
    if (std::find(labels.begin(), l, *l) != l) {
      return utils::errors::Errorf("duplicate label name \"{}\" in metric \"{}\"", *l, name);
    }
    // HistogramVec::Write appends its own "le", so a user label of that name would appear twice on
    // bucket lines.
    if (*l == "le" && dynamic_cast<const HistogramVec*>(c.get())) {
      return utils::errors::Errorf("\"le\" is not allowed as label name in histogram \"{}\"", name);
    }
  }
  std::lock_guard lock(mu_);
  if (collectors_.count(name) > 0) {
    return utils::errors::Errorf("duplicate metrics collector registration attempted: \"{}\"",
                                 name);
  }
  // name refers to a string inside the collector, which stays alive because the map takes over the
  // pointer.
  collectors_.emplace(name, std::move(c));
  return Status();
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  // Copied first, because the pointer is moved into Register and a refused collector may be gone
  // when the message is printed.
  std::string name = c ? c->Name() : "";
  if (Status s = Register(std::move(c)); !s.ok()) {
    std::fprintf(stderr, "metrics: could not register %s: %s\n", name.c_str(),
                 s.error().message().c_str());
    std::exit(1);
  }
}

bool Registry::Unregister(const std::string& name) {
  std::lock_guard lock(mu_);
  return collectors_.erase(name) > 0;
}

std::string Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> all;
  {
    std::lock_guard lock(mu_);
    // The shared pointers keep each collector alive if it is unregistered during the scrape.
    // Writing happens after the lock is released, so a GaugeFunc callback may use this registry
    // without deadlock.
    for (auto& [n, c] : collectors_) all.push_back(c);
  }
  std::string out;
  for (auto& c : all) c->Write(out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry;  // never destroyed: metrics may be touched during exit
  return *r;
}

}  // namespace crv::metrics
