/*
 * Puts the standard steady and system clocks behind one shared Clock.
 */
#include "utils/clock/clock.h"

namespace crv::utils::clock {

namespace {
class System final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& SystemClock() {
  // Built on the first call, which the language makes thread-safe.
  static System clock;
  return clock;
}

}  // namespace crv::utils::clock
