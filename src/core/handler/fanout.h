#pragma once

// The hand-over of published uplinks and device events to the publishers. Nothing waits on a
// thread: a publish is a put on a hand-over queue whose completion resumes the publisher, and the
// fan-out, one strand of continuations, takes the next item only once every sink took the last,
// in the order the sinks were given, waiting while one is full. With no sink, items are taken
// and dropped. An event not taken within kEventPublishTimeout is withdrawn and dropped.
//
//   FanOut fan(timers, {mqtt, amqp});
//   fan.Start();
//   fan.PublishUplink(std::move(up), [=](bool taken) { Resume(taken); });
//   fan.EmitEvent(log, {app, dev, "up/errors", ErrorEventData{"..."}});
//   fan.Close();  // before the sinks' publishers go

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "api/broker/brokerclient/queue.h"
#include "core/types/app_messages.h"
#include "log/log.h"
#include "utils/timer/timer.h"

namespace crv::core::handler {

template <class T>
using Queue = api::broker::brokerclient::Queue<T>;

// The capacity of each sink's queues.
inline constexpr std::size_t kSinkBufferSize = 10;
// The longest an event waits for the fan-out.
inline constexpr std::chrono::milliseconds kEventPublishTimeout{10};

// A publisher's intake: the fan-out fills its queues, the publisher takes from them. Closed when
// the fan-out closes, after which the publisher takes what is left.
class Sink {
 public:
  Sink() : uplinks_(kSinkBufferSize), events_(kSinkBufferSize) {}
  virtual ~Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Queue<types::UplinkMessage>& Uplinks() { return uplinks_; }
  Queue<types::DeviceEvent>& Events() { return events_; }

 private:
  Queue<types::UplinkMessage> uplinks_;
  Queue<types::DeviceEvent> events_;
};

class FanOut {
 public:
  // The timer service outlives the fan-out.
  FanOut(utils::timer::Service& timers, std::vector<std::shared_ptr<Sink>> sinks);
  // Close().
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  void Start();
  // taken(true) once the fan-out took up, taken(false) when it closed first. taken runs on the
  // thread that completes the hand-over and must not block.
  void PublishUplink(types::UplinkMessage up, std::function<void(bool taken)> taken);
  // Never waits: an event the fan-out does not take within kEventPublishTimeout is dropped with
  // a warning on log.
  void EmitEvent(const log::InterfacePtr& log, types::DeviceEvent event);
  // An event that waits as long as it takes: taken as PublishUplink's.
  void PutEvent(types::DeviceEvent event, std::function<void(bool taken)> taken);
  // Ends the strand and closes the sinks; waiting publishes are answered false. Later calls do
  // nothing.
  void Close();

  struct State;

 private:
  utils::timer::Service& timers_;
  std::shared_ptr<State> state_;
};

}  // namespace crv::core::handler
