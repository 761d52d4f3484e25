#pragma once

// The AMQP side of the handler's publication: uplinks and device events posted to the client's
// I/O thread, several publications in flight at a time, so that a round trip to that thread is
// not paid per message; at the bound the caller waits (nothing is dropped unseen). Each
// publication's result is logged when it failed and handed to the completion; nothing is retried.
//
//   amqp::Sink sink(*publisher, logger, {}, [](const Status&) {});
//   sink.Uplink(up);

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/types/publication.h"
#include "log/log.h"
#include "utils/errors/result.h"

namespace crv::amqp {

class Publisher;

class Sink : public core::types::PublicationSink {
 public:
  struct Options {
    // Publications posted and not yet answered; Publish waits at the bound.
    std::size_t in_flight = 32;
  };
  // The publisher must be open and outlive the sink. done (optional) gets the result of every
  // publication, in their order, on the client's I/O thread (or the caller's when the client is
  // not running); it must not block.
  Sink(Publisher& publisher, log::InterfacePtr logger, Options options,
       std::function<void(const Status&)> done = {});
  // Close.
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Publish(const core::types::Publication& item) override;
  // Waits for the result of every publication in flight.
  void Close();

 private:
  // Shared with the completions, which may run after a Close that stopped waiting for them.
  struct Window {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;
  };

  Publisher& publisher_;
  log::InterfacePtr log_;
  const Options options_;
  std::function<void(const Status&)> done_;
  std::shared_ptr<Window> window_;
};

}  // namespace crv::amqp
