#pragma once

// A gateway's downlink schedule. It ties the gateway's free-running 32-bit microsecond counter to
// wall time (Sync on every uplink), reserves a slot for every downlink option the router offers
// and counts the reserved or scheduled slots it overlaps, holds a downlink a broker chose until
// kDeadline before its slot, and then offers it to the gateway's subscribers.
//
//   auto s = Schedule::New(log, timers, &utilization);
//   s->Subscribe("sub1", [&](const Schedule::Downlink& d) { return stream.TrySend(*d); });
//   s->Sync(uplink_timestamp);
//   auto [id, conflicts] = s->GetOption(uplink_timestamp + 1'000'000, airtime_us);
//   CRV_RETURN_IF_ERROR(s->ScheduleDownlink(id, downlink));
//
// Hand-overs are timers on the timer service; nothing waits. A subscriber that is not ready to
// take a downlink when it is offered misses it. Each slot is handed over once: scheduling it again
// before its hand-over replaces the downlink, after it is refused. The owner removes old slots with
// Cleanup.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/router/router.crv.h"
#include "log/log.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"

namespace crv::core::router::gateway {

class Utilization;

// The lead time: a downlink is handed over this long before its slot.
inline constexpr std::chrono::seconds kDeadline{1};
// How long a slot is kept after its hand-over was due.
inline constexpr std::chrono::seconds kKeepAfterDeadline{2};
// One lap of the counter.
inline constexpr std::chrono::microseconds kCounterLap{std::int64_t{1} << 32};

class Schedule : public std::enable_shared_from_this<Schedule> {
 public:
  using Downlink = std::shared_ptr<const api::router::DownlinkMessage>;
  // Offers a downlink to a subscriber without waiting; false when it was not ready to take it.
  using Offer = std::function<bool(const Downlink&)>;
  using WallTime = utils::clock::WallTime;

  // utilization, when given, counts what is handed over and must outlive the schedule.
  static std::shared_ptr<Schedule> New(log::InterfacePtr log, utils::timer::Service& timers,
                                       Utilization* utilization = nullptr);
  // Hand-overs not yet due are dropped.
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  struct Option {
    std::string id;              // 32 characters
    std::uint64_t conflicts = 0;  // 100 per scheduled downlink overlapped, 1 per reservation
  };
  // Reserves the slot [timestamp, timestamp + length µs).
  Option GetOption(std::uint32_t timestamp, std::uint32_t length);
  // Whether anyone subscribed.
  bool IsActive() const;
  // Not found: never reserved, removed, or its slot passed; already exists: handed over before.
  Status ScheduleDownlink(std::string_view id, api::router::DownlinkMessage down);
  // False when the ID is already subscribed.
  bool Subscribe(std::string id, Offer offer);
  void Stop(std::string_view id);
  void Sync(std::uint32_t timestamp);
  // Removes the slots whose hand-over was due more than kKeepAfterDeadline ago.
  void Cleanup();

  // The moment the counter value stands for: the next one, a lap on when it has passed.
  WallTime Realtime(std::uint32_t timestamp) const;
  // What a slot would count against the slots held.
  std::uint64_t Conflicts(std::uint32_t timestamp, std::uint32_t length) const;
  std::size_t size() const;

 private:
  Schedule(log::InterfacePtr log, utils::timer::Service& timers, Utilization* utilization);

  struct Item {
    WallTime deadline;  // when the downlink is handed over
    std::uint32_t timestamp = 0;
    std::uint32_t length = 0;  // µs
    std::uint64_t score = 0;
    Downlink payload;
    log::InterfacePtr log;  // the scheduling's, with the downlink's fields
    utils::timer::Timer timer;
    bool handed = false;
    std::size_t slot = 0;  // in slots_
  };
  // What a conflict count reads of an item, side by side: every option built scans them all.
  struct Slot {
    std::uint32_t timestamp = 0;
    std::uint32_t length = 0;
    std::uint32_t weight = 1;  // 100 once it holds a downlink
  };
  using Subscribers = std::vector<std::pair<std::string, std::shared_ptr<const Offer>>>;

  std::int64_t RawNanos(std::uint32_t timestamp) const;
  std::uint64_t ConflictsLocked(std::uint32_t timestamp, std::uint32_t length) const;
  void HandOver(const std::string& id, bool late);

  const log::InterfacePtr log_;
  utils::timer::Service& timers_;
  utils::clock::Clock& clock_;
  Utilization* const utilization_;
  std::atomic<std::int64_t> offset_{0};  // Unix ns minus counter ns at the last Sync

  mutable std::shared_mutex mu_;
  std::map<std::string, Item, std::less<>> items_;
  std::vector<Slot> slots_;  // one per item
  Subscribers subscribers_;
};

}  // namespace crv::core::router::gateway
