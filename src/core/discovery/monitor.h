#pragma once

// Which announced components discovery can reach. A pass opens one connection to every announced
// component and drops the connections of those no longer announced; a watcher records when each
// connection changes state. A component is available while its connection's last change came
// within 10 minutes of its last change into or out of READY, so one that has never been READY is
// not available.
//
//   Monitor monitor(redis_store, clock, logger);
//   monitor.Start(timers, pool);                 // a pass now and every minute
//   list = monitor.FilterAvailable(std::move(list));
//
// Every watcher waits on one completion queue, served by one thread of the monitor's own.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/discovery/announcement/store.h"
#include "log/log.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace crv::core::discovery {

class Monitor {
 public:
  static constexpr std::chrono::minutes kAvailableFor{10};
  static constexpr std::chrono::seconds kPassInterval{60};

  // The store is read by every pass and must outlive the monitor; a null logger logs nothing.
  Monitor(std::shared_ptr<announcement::Store> store, utils::clock::Clock& clock,
          log::InterfacePtr logger = nullptr);
  // Stops the passes and closes every connection.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // A pass now and every kPassInterval, each on the pool (a pass blocks on the store); a failed
  // pass is logged. The timer service and the pool must outlive the monitor.
  void Start(utils::timer::Service& timers, utils::workers::Pool& pool);

  // A pass about kSoon from now, unless one is already due by then: a component that just
  // announced itself is listed once it is reachable, not a whole interval later.
  void Soon();
  static constexpr std::chrono::seconds kSoon{1};

  // One pass; a store error leaves the table as it was.
  Status UpdateStatus();

  // The available ones in list order; the list unchanged before the first pass.
  std::vector<announcement::AnnouncementPtr> FilterAvailable(
      std::vector<announcement::AnnouncementPtr> list) const;

  // The number of monitored announcements.
  std::size_t size() const;

 private:
  struct Entry;
  struct Watch;
  using Key = std::pair<std::string, std::string>;  // service name, ID

  std::shared_ptr<Entry> Open(const announcement::Announcement& a, utils::clock::WallTime now);
  // Asks the completion queue to hear of the next change from state; false once it is shut down.
  bool Arm(Watch* w);
  void Serve();
  void RunPass();

  std::shared_ptr<announcement::Store> store_;
  utils::clock::Clock& clock_;
  log::InterfacePtr logger_;

  mutable std::shared_mutex mu_;  // guards table_ and pass_
  std::optional<std::map<Key, std::shared_ptr<Entry>>> table_;
  std::uint64_t pass_ = 0;

  ::grpc::CompletionQueue cq_;
  std::mutex arm_mu_;  // guards shutdown_, so that nothing is armed on a queue shut down
  bool shutdown_ = false;
  std::thread thread_;

  utils::workers::Pool* pool_ = nullptr;
  utils::timer::Service* timers_ = nullptr;
  utils::timer::Timer first_, every_;
  std::mutex runs_mu_;  // guards runs_, stopping_, soon_ and soon_due_
  utils::timer::Timer soon_;
  bool soon_due_ = false;
  std::condition_variable runs_cv_;
  int runs_ = 0;  // passes submitted to the pool and not yet done
  bool stopping_ = false;
};

}  // namespace crv::core::discovery
