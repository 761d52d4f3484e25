#include "backoff/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace crv::backoff {

namespace {

double UniformUnit() {
  // One generator per thread: back-offs are computed by many streams at once.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

std::chrono::nanoseconds Config::Backoff(int64_t n) const {
  if (n == 0) return BaseDelay;
  return Backoff(n, UniformUnit());
}

std::chrono::nanoseconds Config::Backoff(int64_t n, double r) const {
  if (n == 0) return BaseDelay;
  double d = static_cast<double>(BaseDelay.count());
  const double m = static_cast<double>(MaxDelay.count());
  while (d < m && n > 0) {
    d *= Factor;
    --n;
  }
  d = std::min(d, m);
  d *= 1 + Jitter * (2 * r - 1);
  if (d < 0) return std::chrono::nanoseconds(0);
  // Jitter can lift a delay near the largest one past what the count holds.
  if (d >= std::ldexp(1.0, 63)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace crv::backoff
