/*
 * Moves a steady and a wall time by hand and tells watchers about it. Advance goes from stop to
 * stop: it copies the watcher list, asks for the earliest due time, sets both times, then calls
 * Moved with mu_ released, so that a watcher can read or move the clock from within. advance_mu_,
 * taken before mu_ where both are needed, keeps moves and changes of the list apart.
 */
#include "testing/manual_clock.h"

#include <algorithm>
#include <stdexcept>

namespace crv::test {

ManualClock::SteadyTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

ManualClock::WallTime ManualClock::Wall() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

bool ManualClock::Watch(Watcher& w) {
  std::lock_guard advancing(advance_mu_);
  std::lock_guard lock(mu_);
  if (std::find(watchers_.begin(), watchers_.end(), &w) == watchers_.end()) {
    watchers_.push_back(&w);
  }
  return true;
}

void ManualClock::Unwatch(Watcher& w) {
  std::lock_guard advancing(advance_mu_);
  std::lock_guard lock(mu_);
  std::erase(watchers_, &w);
}

bool ManualClock::Watching(const Watcher* w) const {
  std::lock_guard lock(mu_);
  return std::find(watchers_.begin(), watchers_.end(), w) != watchers_.end();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("ManualClock: steady time never goes back");
  }
  std::lock_guard advancing(advance_mu_);
  const SteadyTime target = Now() + d;
  // A watcher that stays due at the same time after hearing of it would hold the clock here.
  constexpr int kMaxStillStops = 100000;
  int still = 0;
  for (;;) {
    std::vector<Watcher*> watchers;
    {
      std::lock_guard lock(mu_);
      watchers = watchers_;
    }
    SteadyTime stop = target;
    for (Watcher* w : watchers) stop = std::min(stop, w->NextDue());
    SteadyTime now;
    {
      std::lock_guard lock(mu_);
      stop = std::max(stop, steady_);  // what was due before now fires now
      still = stop == steady_ ? still + 1 : 0;
      // Must come before steady_ changes, as the step is their difference. Adding the step keeps
      // whatever gap SetWall has made.
      wall_ += stop - steady_;
      steady_ = stop;
      now = steady_;
    }
    if (still > kMaxStillStops) {
      throw std::logic_error("ManualClock: a watcher stays due and never lets the clock move");
    }
    // A watcher that an earlier one unwatched hears nothing more.
    for (Watcher* w : watchers) {
      if (Watching(w)) w->Moved(now);
    }
    // A watcher that called Advance from Moved may have carried the clock past target, so a test
    // for equality could miss the end.
    if (now >= target) return;
  }
}

}  // namespace crv::test
