/*
 * Keeps reserved slots in items_, keyed by ID, with a compact copy in slots_ that the conflict
 * count scans; each item's slot index ties the two together, so they change under the same
 * exclusive lock. GetOption turns a counter value into a wall-clock deadline using the offset of
 * the last Sync, so a Sync should come first. ScheduleDownlink attaches the message and either
 * relies on a timer or calls HandOver directly. HandOver marks the slot as used under the lock and
 * offers the message to the subscribers after releasing it.
 */
#include "core/router/gateway/schedule.h"

#include <mutex>
#include <utility>

#include "api/logfields/logfields.h"
#include "api/trace/trace.h"
#include "core/router/gateway/airtime.h"
#include "core/router/gateway/random_id.h"
#include "core/router/gateway/utilization.h"
#include "utils/errors/errors.h"

namespace crv::core::router::gateway {

namespace errors = utils::errors;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint64_t kLap = std::uint64_t{1} << 32;

std::int64_t Nanos(utils::clock::WallTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

utils::clock::WallTime FromNanos(std::int64_t ns) {
  return utils::clock::WallTime(std::chrono::duration_cast<utils::clock::WallTime::duration>(
      nanoseconds(ns)));
}

// Whether [s, s + len) and [t, t + n) share a moment on the counter's circle; a slot is empty at
// its end, so [100, 200) and [200, 300) do not.
bool Overlap(std::uint32_t s, std::uint32_t len, std::uint32_t t, std::uint32_t n) {
  const std::uint32_t from_t = s - t;  // where the item starts, seen from the new slot's start
  if (from_t < n && (from_t != 0 || len != 0)) return true;
  // Held [100, 200) against new [150, 160): from_t is 2^32 - 50, and adding 100 passes the lap, so
  // they overlap. Against a new slot at 200 the sum is exactly 2^32, so they only touch.
  return std::uint64_t{from_t} + len > kLap;  // it started before t and runs past it
}

}  // namespace

std::shared_ptr<Schedule> Schedule::New(log::InterfacePtr log, utils::timer::Service& timers,
                                        Utilization* utilization) {
  return std::shared_ptr<Schedule>(new Schedule(std::move(log), timers, utilization));
}

Schedule::Schedule(log::InterfacePtr log, utils::timer::Service& timers, Utilization* utilization)
    : log_(log ? std::move(log) : log::Default()),
      timers_(timers),
      clock_(timers.clock()),
      utilization_(utilization) {}

Schedule::~Schedule() {
  for (auto& [id, item] : items_) item.timer.Cancel();
}

void Schedule::Sync(std::uint32_t timestamp) {
  // Ties this moment to the counter value; later reservations are computed from it, but deadlines
  // already stored do not move.
  offset_.store(Nanos(clock_.Wall()) - std::int64_t{timestamp} * 1000, std::memory_order_relaxed);
}

std::int64_t Schedule::RawNanos(std::uint32_t timestamp) const {
  return offset_.load(std::memory_order_relaxed) + std::int64_t{timestamp} * 1000;
}

Schedule::WallTime Schedule::Realtime(std::uint32_t timestamp) const {
  std::int64_t at = RawNanos(timestamp);
  if (at < Nanos(clock_.Wall())) at += nanoseconds(kCounterLap).count();
  return FromNanos(at);
}

std::uint64_t Schedule::ConflictsLocked(std::uint32_t timestamp, std::uint32_t length) const {
  std::uint64_t sum = 0;
  for (const Slot& s : slots_) {
    if (Overlap(s.timestamp, s.length, timestamp, length)) sum += s.weight;
  }
  return sum;
}

std::uint64_t Schedule::Conflicts(std::uint32_t timestamp, std::uint32_t length) const {
  std::shared_lock l(mu_);
  return ConflictsLocked(timestamp, length);
}

Schedule::Option Schedule::GetOption(std::uint32_t timestamp, std::uint32_t length) {
  Option o{.id = RandomID(32)};
  const std::int64_t now = Nanos(clock_.Wall());
  const std::int64_t raw = RawNanos(timestamp);
  std::int64_t at = raw;
  // A slot 1 ms past moves to about 4294.966 s ahead, beyond the half lap of about 2147 s, and so
  // returns to raw below.
  if (at < now) at += nanoseconds(kCounterLap).count();
  // A slot that lies most of a lap ahead is one that has just passed: it keeps its past moment,
  // so that it cannot be scheduled, rather than going out 71 minutes late.
  if (at - now > nanoseconds(kCounterLap).count() / 2) at = raw;
  const WallTime deadline = FromNanos(at) - kDeadline;
  std::unique_lock l(mu_);
  // Counted before the new slot is added, so that an option does not conflict with itself; holding
  // one exclusive lock for both steps makes the later of two racing options see the earlier.
  o.conflicts = ConflictsLocked(timestamp, length);
  auto [it, made] = items_.try_emplace(o.id);
  Item& item = it->second;
  if (made) {
    item.slot = slots_.size();
    slots_.emplace_back();
  }
  item.deadline = deadline;
  item.timestamp = timestamp;
  item.length = length;
  item.score = o.conflicts;
  slots_[item.slot] = {timestamp, length, item.payload ? 100u : 1u};
  return o;
}

bool Schedule::IsActive() const {
  std::shared_lock l(mu_);
  return !subscribers_.empty();
}

Status Schedule::ScheduleDownlink(std::string_view id, api::router::DownlinkMessage down) {
  log::Fields fields = api::logfields::ForMessage(down);
  fields.emplace_back("Identifier", std::string(id));
  fields.emplace_back("TxPower", down.GatewayConfiguration.Power);
  log::InterfacePtr log = log_->WithFields(fields);

  std::uint32_t length = 0;
  bool has_length = false;
  if (const auto* lw = down.ProtocolConfiguration.GetLoRaWAN()) {
    const auto t = AirTime(down.Payload ? down.Payload->size() : 0, *lw);
    length = static_cast<std::uint32_t>(t.ok() ? t->count() / 1000 : 0);
    has_length = true;
  }

  bool late = false;
  {
    std::unique_lock l(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return errors::NewErrNotFound(std::string(id));
    Item& item = it->second;
    if (item.handed) return errors::NewErrAlreadyExists(std::string(id));
    const WallTime now = clock_.Wall();
    // deadline + kDeadline is the slot's start: with a deadline of W, scheduling at W + 0.4 s
    // still goes out and at W + 1.2 s is refused.
    if (now >= item.deadline + kDeadline) {
      log->Warn("Discard Late Downlink", {{"Overdue", now - item.deadline}});
      return errors::Wrap(errors::NewErrNotFound(std::string(id)), "slot passed");
    }
    if (has_length) item.length = length;
    slots_[item.slot] = {item.timestamp, item.length, 100};
    const auto remaining = item.deadline - now;
    if (remaining > WallTime::duration::zero()) {
      log->Debug("Scheduled downlink", {{"Remaining", remaining}});
      down.Trace = api::trace::WithEvent(std::move(down.Trace), "schedule", "duration",
                                         std::chrono::duration_cast<nanoseconds>(remaining));
    } else {
      // Already due: hand over directly, unless an earlier call set a timer, which is then left to
      // deliver the replacement.
      late = !item.timer;
    }
    item.payload = std::make_shared<const api::router::DownlinkMessage>(std::move(down));
    item.log = std::move(log);
    // A timer from an earlier call stays, since the deadline has not changed; the callback reads
    // whichever payload is current when it runs. Its weak pointer keeps a pending timer from
    // prolonging the schedule's life.
    if (!late && !item.timer) {
      item.timer = timers_.After(remaining, [weak = weak_from_this(), key = it->first] {
        if (auto self = weak.lock()) self->HandOver(key, false);
      });
    }
  }
  // HandOver takes mu_ itself, so it can be called only after the block above has released it.
  if (late) HandOver(std::string(id), true);
  return {};
}

void Schedule::HandOver(const std::string& id, bool late) {
  Downlink down;
  log::InterfacePtr log;
  Subscribers subs;
  {
    std::unique_lock l(mu_);
    auto it = items_.find(id);
    if (it == items_.end() || it->second.handed || !it->second.payload) return;
    // Set under the lock, so when a timer and a direct call race for one slot, only the first gets
    // past the check above.
    it->second.handed = true;
    down = it->second.payload;
    log = it->second.log ? it->second.log : log_;
    // Copying the list lets the offers run without the lock, so a subscriber may call Stop from
    // within one; a subscriber stopped meanwhile can still be offered this downlink.
    subs = subscribers_;
  }
  // Without subscribers the slot still counts as used, and no air time is added.
  if (subs.empty()) {
    if (late) log->Warn("Unable to send Downlink");
    return;
  }
  log->Info("Send Downlink");
  if (utilization_ != nullptr) (void)utilization_->AddTx(*down);
  for (const auto& [sub, offer] : subs) {
    if (!(*offer)(down)) log_->Warn("Could not send downlink message", {{"SubscriptionID", sub}});
  }
}

bool Schedule::Subscribe(std::string id, Offer offer) {
  std::unique_lock l(mu_);
  for (const auto& [sub, o] : subscribers_) {
    if (sub == id) return false;
  }
  subscribers_.emplace_back(std::move(id), std::make_shared<const Offer>(std::move(offer)));
  return true;
}

void Schedule::Stop(std::string_view id) {
  std::unique_lock l(mu_);
  std::erase_if(subscribers_, [&](const auto& s) { return s.first == id; });
}

void Schedule::Cleanup() {
  {
    std::shared_lock l(mu_);
    if (items_.empty()) return;
  }
  const WallTime now = clock_.Wall();
  std::unique_lock l(mu_);
  if (std::erase_if(items_, [&](const auto& kv) {
        return now > kv.second.deadline + kKeepAfterDeadline;
      }) == 0) {
    return;
  }
  // Erasing items leaves stale entries in slots_, so it is rebuilt and each item gets its new
  // index; otherwise a later downlink could write its weight to another item's slot.
  slots_.clear();
  for (auto& [id, item] : items_) {
    item.slot = slots_.size();
    slots_.push_back({item.timestamp, item.length, item.payload ? 100u : 1u});
  }
}

std::size_t Schedule::size() const {
  std::shared_lock l(mu_);
  return items_.size();
}

}  // namespace crv::core::router::gateway
