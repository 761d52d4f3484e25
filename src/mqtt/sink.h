#pragma once

// The MQTT side of the handler's publication: uplinks and device events published on the
// caller's thread, which never waits for a publication. Each one's end comes by the client's
// completion callback or, after the time-out, by a timer, and is then logged and handed to the
// completion given here.
//
//   mqtt::Sink sink(client, timers, logger, {}, [](const Status&) {});
//   sink.Uplink(up);

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/types/publication.h"
#include "log/log.h"
#include "mqtt/tokens.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"

namespace crv::mqtt {

class DefaultClient;

class Sink : public core::types::PublicationSink {
 public:
  struct Options {
    std::chrono::nanoseconds timeout = std::chrono::seconds(2);
    // Also publish each payload field on its own topic.
    bool fields = true;
  };
  // The client and timers must outlive the sink; a publication still open when the sink goes
  // ends as if it had not. done (optional) gets the result of every publication on the client's
  // or the timer's thread; it must not block.
  Sink(DefaultClient& client, utils::timer::Service& timers, log::InterfacePtr logger,
       Options options, std::function<void(const Status&)> done = {});
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Publish(const core::types::Publication& item) override;

 private:
  void Await(Token token, const log::InterfacePtr& log, const char* timeout_text,
             const char* error_text);

  DefaultClient& client_;
  utils::timer::Service& timers_;
  log::InterfacePtr log_;
  const Options options_;
  std::function<void(const Status&)> done_;
};

}  // namespace crv::mqtt
