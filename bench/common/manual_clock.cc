/*
 * Keeps two atomic nanosecond counts that move only in Advance, which then passes the new steady
 * time to the registered watchers. Moves run one at a time under advance_mu_, while readers just
 * load the counts.
 */
#include "manual_clock.h"

#include <algorithm>

namespace crv::bench {

utils::clock::SteadyTime ManualClock::Now() const {
  return utils::clock::SteadyTime(std::chrono::nanoseconds(steady_.load()));
}

utils::clock::WallTime ManualClock::Wall() const {
  return utils::clock::WallTime(std::chrono::duration_cast<utils::clock::WallTime::duration>(
      std::chrono::nanoseconds(wall_.load())));
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard a(advance_mu_);
  wall_.fetch_add(d.count());
  const utils::clock::SteadyTime now(
      std::chrono::nanoseconds(steady_.fetch_add(d.count()) + d.count()));
  // The list is copied so that mu_ is free while watchers run: one that calls Watch from Moved
  // would otherwise deadlock.
  std::vector<utils::clock::Watcher*> watchers;
  {
    std::lock_guard l(mu_);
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
