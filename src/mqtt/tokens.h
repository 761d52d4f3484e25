#pragma once

// The completion of one MQTT operation. Publications finish on the MQTT client's callback thread;
// code that must not block takes the result with OnComplete, and Wait and WaitTimeout are for
// start-up and tests.
//
//   client.PublishUplink(msg).OnComplete([](const Status& s) { if (!s.ok()) ... });

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/errors/result.h"

namespace crv::mqtt {

class Token {
 public:
  // A token that finished at once with this result (failures found before anything was sent).
  static Token Done(Status result);
  // A token that Finish ends.
  static Token Pending();

  // The result of the finished operation; success while it runs.
  Status Error() const;
  // Blocks until the operation has finished; true.
  bool Wait() const;
  // Waits at most d; whether the operation has finished.
  bool WaitTimeout(std::chrono::nanoseconds d) const;
  bool Finished() const;
  // Calls fn once with the result: at once on this thread when the operation has finished,
  // otherwise on the thread that finishes it. fn must not block.
  void OnComplete(std::function<void(const Status&)> fn) const;

  // Ends the operation with its result; later calls do nothing.
  void Finish(Status result) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
    std::vector<std::function<void(const Status&)>> callbacks;
  };
  explicit Token(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace crv::mqtt
