#pragma once

// The AMQP side of the handler's publication: a bounded queue of uplinks and device events that
// one task posts to the client's I/O thread, several publications in flight at a time, so that a
// round trip to that thread is not paid per message. Each publication's result is logged when it
// failed and handed to the completion; nothing is retried. A full queue holds up the caller
// (nothing is dropped unseen).
//
//   amqp::Sink sink(*publisher, logger, {}, [](const Status&) {});
//   sink.Uplink(up, json);   // json: the uplink's JSON, written once for every sink

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/types/publication.h"
#include "log/log.h"
#include "utils/errors/result.h"
#include "utils/workers/task_queue.h"

namespace crv::amqp {

class Publisher;

class Sink : public core::types::PublicationSink {
 public:
  struct Options {
    std::size_t capacity = 10;
    // Publications posted and not yet answered; the task waits at the bound.
    std::size_t in_flight = 32;
  };
  // The publisher must be open and outlive the sink. done (optional) gets the result of every
  // publication, in their order, on the client's I/O thread (or the sink's task when the client
  // is not running); it must not block.
  Sink(Publisher& publisher, log::InterfacePtr logger, Options options,
       std::function<void(const Status&)> done = {});
  // Close.
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Put(core::types::Publication p) override;
  // Publishes what is queued and waits for every result, then ends the task.
  void Close();

 private:
  // Shared with the completions, which may run after a Close that stopped waiting for them.
  struct Window {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;
  };

  void Publish(const core::types::Publication& item);

  Publisher& publisher_;
  log::InterfacePtr log_;
  const Options options_;
  std::function<void(const Status&)> done_;
  std::shared_ptr<Window> window_;
  // Last: its task uses the members above.
  utils::workers::TaskQueue<core::types::Publication> queue_;
};

}  // namespace crv::amqp
