/*
 * Counts events and turns them into decaying rates, and keeps a bounded random sample of values
 * for percentiles. No timer runs: Mark and Read first call Catchup, which works out how many 5 s
 * ticks have passed and folds the events counted since the last one into the three averages. Marks
 * therefore touch just the counter until a boundary is crossed.
 */
#include "metrics/meter/meter.h"

#include <algorithm>
#include <cmath>

namespace crv::metrics::meter {

namespace {
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

int64_t Nanos(steady_clock::time_point t) {
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

double EWMA::Alpha(double minutes) {
  // For one minute this is 1 - e^(-1/12), about 0.08, so twelve ticks without events leave 1/e of
  // the rate.
  return 1 - std::exp(-static_cast<double>(kTickInterval.count()) / 60.0 / minutes);
}
// An EWMA holds a mutex and an atomic and cannot be moved, so these functions must return the new
// object directly, not through a named variable.
EWMA EWMA::OneMinute() { return EWMA(Alpha(1)); }
EWMA EWMA::FiveMinutes() { return EWMA(Alpha(5)); }
EWMA EWMA::FifteenMinutes() { return EWMA(Alpha(15)); }

void EWMA::TickN(int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  // Reading and clearing in one step means that a concurrent Update lands in this tick or the
  // next, never in both or neither.
  int64_t count = uncounted_.exchange(0, std::memory_order_relaxed);
  double instant = static_cast<double>(count) / static_cast<double>(kTickInterval.count());
  if (init_) {
    rate_ += alpha_ * (instant - rate_);
  } else {
    init_ = true;
    rate_ = instant;
  }
  // Further ticks without events only decay the average.
  if (n > 1) rate_ *= std::pow(1 - alpha_, static_cast<double>(n - 1));
}

double EWMA::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

// next_tick_ is computed from start_, and start_ from clock_, so the members must stay declared in
// this order.
Meter::Meter(utils::clock::Clock& clock)
    : clock_(clock),
      start_(clock_.Now()),
      next_tick_(Nanos(start_ + kTickInterval)),
      m1_(EWMA::Alpha(1)),
      m5_(EWMA::Alpha(5)),
      m15_(EWMA::Alpha(15)) {}

void Meter::Catchup(steady_clock::time_point now) {
  if (Nanos(now) < next_tick_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(tick_mu_);
  // Read again under the lock: another thread may have done these ticks while this one waited.
  int64_t next = next_tick_.load(std::memory_order_relaxed);
  int64_t t = Nanos(now);
  if (t < next) return;
  int64_t interval = duration_cast<nanoseconds>(kTickInterval).count();
  // With the boundary at 5 s and now at 17 s this is 12 / 5 + 1 = 3 ticks, for 5, 10 and 15 s, and
  // the next boundary becomes 20 s. Stepping from the old boundary, not from now, keeps the grid
  // fixed.
  int64_t ticks = (t - next) / interval + 1;
  // The events since the last tick feed the averages here, so that Mark is one atomic add.
  auto count = static_cast<int64_t>(count_.Value());
  int64_t fresh = count - ticked_count_;
  ticked_count_ = count;
  m1_.Update(fresh);
  m5_.Update(fresh);
  m15_.Update(fresh);
  m1_.TickN(ticks);
  m5_.TickN(ticks);
  m15_.TickN(ticks);
  next_tick_.store(next + ticks * interval, std::memory_order_release);
}

void Meter::Mark(int64_t n) {
  // Tick first, so that events after a tick boundary count into the new interval.
  Catchup(clock_.Now());
  if (n == 1) {
    count_.Inc();
  } else if (n > 0) {
    count_.Add(static_cast<double>(n));
  }
}

Meter::Snapshot Meter::Read() {
  steady_clock::time_point now = clock_.Now();
  Catchup(now);
  Snapshot s;
  s.count = static_cast<int64_t>(count_.Value());
  s.rate1 = m1_.Rate();
  s.rate5 = m5_.Rate();
  s.rate15 = m15_.Rate();
  double secs = std::chrono::duration<double>(now - start_).count();
  s.rate_mean = secs > 0 ? static_cast<double>(s.count) / secs : 0;
  return s;
}

Histogram::Histogram(size_t size, uint64_t seed) : size_(size), rng_(seed) {
  // The reserve is capped so that a large size costs no memory up front; the sample can still grow
  // to size_.
  values_.reserve(std::min<size_t>(size, 1024));
}

void Histogram::Update(int64_t v) {
  std::lock_guard lock(mu_);
  ++count_;
  if (values_.size() < size_) {
    values_.push_back(v);
    return;
  }
  // Each of the count_ observations stays in the sample with the same chance.
  uint64_t r = std::uniform_int_distribution<uint64_t>(0, count_ - 1)(rng_);
  // With a size of 512, observation 1000 draws r from 0..999 and is kept with chance 512/1000, in
  // the place of the value in slot r.
  if (r < size_) values_[r] = v;
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  {
    // Only the copy is made under the lock; sorting outside it keeps Update from waiting.
    std::lock_guard lock(mu_);
    s.count = count_;
    s.sorted = values_;
  }
  std::sort(s.sorted.begin(), s.sorted.end());
  return s;
}

double Histogram::Snapshot::Percentile(double q) const {
  if (sorted.empty()) return 0;
  double n = static_cast<double>(sorted.size());
  // A rank counted from 1: for 100 values and q = 0.01 it is 1.01, a hundredth of the way from the
  // first value to the second. The two checks below keep both indexes in range.
  double pos = q * (n + 1);
  if (pos < 1) return static_cast<double>(sorted.front());
  if (pos >= n) return static_cast<double>(sorted.back());
  double lower = static_cast<double>(sorted[static_cast<size_t>(pos) - 1]);
  double upper = static_cast<double>(sorted[static_cast<size_t>(pos)]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

std::vector<double> Histogram::Snapshot::Percentiles(std::span<const double> qs) const {
  std::vector<double> out;
  out.reserve(qs.size());
  for (double q : qs) out.push_back(Percentile(q));
  return out;
}

// This is the mean of the sample, not of all observations once some were dropped.
double Histogram::Snapshot::Mean() const {
  if (sorted.empty()) return 0;
  double sum = 0;
  for (int64_t v : sorted) sum += static_cast<double>(v);
  return sum / static_cast<double>(sorted.size());
}

}  // namespace crv::metrics::meter
