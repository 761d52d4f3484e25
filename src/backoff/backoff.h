#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace crv::backoff {

// Exponential back-off with random spread.
struct Config {
  std::chrono::nanoseconds MaxDelay;   // cap of the exponential part
  std::chrono::nanoseconds BaseDelay;  // delay of retry 0 and start of the growth
  double Factor;                       // growth per retry
  double Jitter;                       // relative random spread

  // The delay before retry n. Retry 0 waits exactly BaseDelay; later retries grow by Factor up
  // to MaxDelay and are spread by ±Jitter. A negative n gives BaseDelay with spread.
  std::chrono::nanoseconds Backoff(int64_t n) const;
  // The same with r (uniform in [0, 1)) given, so the spread can be pinned.
  std::chrono::nanoseconds Backoff(int64_t n, double r) const;
};

// 120 s cap, 1 s base, factor 1.6, spread 0.2.
inline constexpr Config DefaultConfig{std::chrono::seconds(120), std::chrono::seconds(1), 1.6, 0.2};

}  // namespace crv::backoff
