#pragma once

// The downlink intake of MQTT: each downlink an application sent is handed to the worker pool,
// where the handler queues it (a Redis round trip). The client's one callback thread offers them
// in arrival order; at most `bound` are in flight. At the bound, or while the pool refuses more
// work, Offer waits, so that the broker's stream is held back and nothing is dropped unseen.
//
//   DownlinkIntake intake(pool, logger, [&](types::DownlinkMessage d) { return Enqueue(d); });
//   client.SubscribeDownlink([&](auto&, auto, auto, const auto& msg) { intake.Offer(msg); });
//   ...
//   intake.Close();  // before the client goes: a waiting Offer gives up

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/types/app_messages.h"
#include "log/log.h"
#include "utils/errors/result.h"
#include "utils/workers/workers.h"

namespace crv::core::handler {

inline constexpr std::size_t kDownlinkIntakeBound = 256;

class DownlinkIntake {
 public:
  // Runs on a worker; its result is its own to report.
  using Enqueue = std::function<Status(types::DownlinkMessage)>;

  // The pool outlives the intake.
  DownlinkIntake(utils::workers::Pool& pool, log::InterfacePtr logger, Enqueue enqueue,
                 std::size_t bound = kDownlinkIntakeBound);
  // Close.
  ~DownlinkIntake();
  DownlinkIntake(const DownlinkIntake&) = delete;
  DownlinkIntake& operator=(const DownlinkIntake&) = delete;

  // Returns once msg is on the pool; waits while bound are in flight or the pool refuses. After
  // Close the downlink is dropped with a warning.
  void Offer(types::DownlinkMessage msg);
  // Ends the waits of Offer and then waits until no downlink is in flight. Later calls return at
  // once.
  void Close();

  // Handed to the pool and not finished.
  std::size_t in_flight() const;
  // Offers waiting for room.
  std::size_t waiting() const;

  struct State;

 private:
  utils::workers::Pool& pool_;
  log::InterfacePtr log_;
  std::shared_ptr<State> state_;
};

}  // namespace crv::core::handler
