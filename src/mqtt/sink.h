#pragma once

// The MQTT side of the handler's publication: a bounded queue of uplinks and device events that
// one task publishes. The task never waits for a publication: each one's end comes by the
// client's completion callback or, after the time-out, by a timer, and is then logged and handed
// to the completion given here. A full queue holds up the caller (nothing is dropped unseen).
//
//   mqtt::Sink sink(client, timers, logger, {}, [](const Status&) {});
//   sink.Uplink(up, json);   // json: the uplink's JSON, written once for every sink

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/types/app_messages.h"
#include "log/log.h"
#include "mqtt/tokens.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"
#include "utils/workers/task_queue.h"

namespace crv::mqtt {

class DefaultClient;

class Sink {
 public:
  struct Options {
    std::size_t capacity = 10;
    std::chrono::nanoseconds timeout = std::chrono::seconds(2);
    // Also publish each payload field on its own topic.
    bool fields = true;
  };
  // The client and timers must outlive the sink. done (optional) gets the result of every
  // publication on the client's or the timer's thread; it must not block.
  Sink(DefaultClient& client, utils::timer::Service& timers, log::InterfacePtr logger,
       Options options, std::function<void(const Status&)> done = {});
  // Close.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Wait while the queue is full.
  void Uplink(std::shared_ptr<const core::types::UplinkMessage> msg,
              std::shared_ptr<const std::string> json);
  void Event(std::shared_ptr<const core::types::DeviceEvent> event);
  // Publishes what is queued, then ends the task.
  void Close();

 private:
  struct Item {
    std::shared_ptr<const core::types::UplinkMessage> uplink;
    std::shared_ptr<const std::string> json;
    std::shared_ptr<const core::types::DeviceEvent> event;
  };
  void Publish(const Item& item);
  void Await(Token token, const log::InterfacePtr& log, const char* timeout_text,
             const char* error_text);

  DefaultClient& client_;
  utils::timer::Service& timers_;
  log::InterfacePtr log_;
  const Options options_;
  std::function<void(const Status&)> done_;
  utils::workers::TaskQueue<Item> queue_;  // last: its task uses the members above
};

}  // namespace crv::mqtt
