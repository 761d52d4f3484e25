#pragma once

// The AMQP side of the handler's publication: a bounded queue of uplinks and device events that
// one task publishes, one message in flight at a time (each publish is posted to the client's I/O
// thread and its result awaited). Failures are logged and handed to the completion; nothing is
// retried. A full queue holds up the caller (nothing is dropped unseen).
//
//   amqp::Sink sink(*publisher, logger, {}, [](const Status&) {});
//   sink.Uplink(up, json);   // json: the uplink's JSON, written once for every sink

#include <functional>
#include <memory>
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
  };
  // The publisher must be open and outlive the sink. done (optional) gets the result of every
  // publication on the sink's task.
  Sink(Publisher& publisher, log::InterfacePtr logger, Options options,
       std::function<void(const Status&)> done = {});
  // Close.
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Put(core::types::Publication p) override;
  // Publishes what is queued, then ends the task.
  void Close();

 private:
  void Publish(const core::types::Publication& item);

  Publisher& publisher_;
  log::InterfacePtr log_;
  const Options options_;
  std::function<void(const Status&)> done_;
  // Last: its task uses the members above.
  utils::workers::TaskQueue<core::types::Publication> queue_;
};

}  // namespace crv::amqp
