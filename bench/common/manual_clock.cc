#include "manual_clock.h"

#include <algorithm>

namespace crv::bench {

utils::clock::SteadyTime ManualClock::Now() const {
  std::lock_guard l(mu_);
  return steady_;
}

utils::clock::WallTime ManualClock::Wall() const {
  std::lock_guard l(mu_);
  return wall_;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard a(advance_mu_);
  std::vector<utils::clock::Watcher*> watchers;
  utils::clock::SteadyTime now;
  {
    std::lock_guard l(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<utils::clock::WallTime::duration>(d);
    now = steady_;
    watchers = watchers_;
  }
  for (auto* w : watchers) w->Moved(now);
}

bool ManualClock::Watch(utils::clock::Watcher& w) {
  std::lock_guard l(mu_);
  watchers_.push_back(&w);
  return true;
}

void ManualClock::Unwatch(utils::clock::Watcher& w) {
  // Waits for a move under way, which may still tell w.
  std::lock_guard a(advance_mu_);
  std::lock_guard l(mu_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), &w), watchers_.end());
}

}  // namespace crv::bench
