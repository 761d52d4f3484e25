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

#include "core/types/publication.h"
#include "log/log.h"
#include "mqtt/tokens.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"
#include "utils/workers/task_queue.h"

namespace crv::mqtt {

class DefaultClient;

class Sink : public core::types::PublicationSink {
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
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Put(core::types::Publication p) override;
  // Publishes what is queued, then ends the task.
  void Close();

 private:
  void Publish(const core::types::Publication& item);
  void Await(Token token, const log::InterfacePtr& log, const char* timeout_text,
             const char* error_text);

  DefaultClient& client_;
  utils::timer::Service& timers_;
  log::InterfacePtr log_;
  const Options options_;
  std::function<void(const Status&)> done_;
  // Last: its task uses the members above.
  utils::workers::TaskQueue<core::types::Publication> queue_;
};

}  // namespace crv::mqtt
