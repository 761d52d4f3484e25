#pragma once

// What every road of the broker shares: its log and the counts of its outcome, and the way it
// resumes on the worker pool (a full pool fails the road instead).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/broker/broker.h"
#include "core/broker/road_log.h"
#include "core/component/counted.h"

namespace crv::core::broker {

template <class Self>
struct Broker::Road : std::enable_shared_from_this<Self> {
  // noun names the road in its log: "uplink", "downlink", "activation"; a literal.
  template <class M>
  Road(Broker& b, const M& m, std::string_view noun)
      : Road(b, RoadLog(b.rt_.log, m), b.Clock().Now(),
             component::MessageTypeLabel(m.Message.get()), m.Payload ? m.Payload->size() : 0,
             noun) {}
  Road(Broker& b, RoadLog l, utils::clock::SteadyTime started, std::string message_label,
       std::size_t size, std::string_view noun)
      : broker(b),
        log(std::move(l)),
        start(started),
        label(std::move(message_label)),
        payload_size(size),
        noun_(noun) {}

  Broker& broker;
  RoadLog log;
  utils::clock::SteadyTime start;
  std::string label;
  std::size_t payload_size;

  // The outcome's log entry; a success is counted as handled.
  void Logged(const Error& err) {
    if (err) {
      component::RegisterLostLabel(label, err);
      if (log.on()) log.Failed("Could not handle " + std::string(noun_), err, component::LossLevel(err));
      return;
    }
    component::RegisterHandledLabel(label, payload_size);
    if (log.info()) log.Handled("Handled " + std::string(noun_), broker.Clock().Now() - start);
  }

  // Runs f(road) on a worker: here when this road's own step runs on this thread and the answer
  // came back inside it (an in-process answer, a hand-over taken at once), else through the pool.
  template <class F>
  void Then(F f) {
    auto self = this->shared_from_this();
    if (Stepping() == this) return self->Resumed(std::move(f));
    broker.Resume(
        [self, f = std::move(f)]() mutable {
          Step step(self.get());
          self->Resumed(std::move(f));
        },
        [self](Error err) { self->Fail(err); });
  }
  // Marks the road's step that runs on this worker for as long as it runs.
  struct Step {
    explicit Step(const void* road) : outer(Stepping()) { Stepping() = road; }
    ~Step() { Stepping() = outer; }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    const void* outer;
  };
  static const void*& Stepping() {
    thread_local const void* road = nullptr;
    return road;
  }
  // Then for an answer v that f(road, v) takes: moved along, and held apart only when the step
  // goes through the pool.
  template <class V, class F>
  void Then(V v, F f) {
    if (Stepping() == this) {
      auto self = this->shared_from_this();
      return self->Resumed([&](Self& road) { f(road, std::move(v)); });
    }
    auto held = std::make_shared<V>(std::move(v));
    Then([held, f = std::move(f)](Self& road) mutable { f(road, std::move(*held)); });
  }
  // Then for a step that never blocks: f(road, v) runs on this thread, whichever it is (a gRPC
  // callback's too), and saves the pool's hand-over and wake-up.
  template <class V, class F>
  void ThenHere(V v, F f) {
    auto self = this->shared_from_this();
    Step step(self.get());
    self->Resumed([&](Self& road) { f(road, std::move(v)); });
  }
  // A road that may stop between steps hides this.
  template <class F>
  void Resumed(F f) {
    f(static_cast<Self&>(*this));
  }

 private:
  std::string_view noun_;
};

// A road whose caller hears only whether it went through.
template <class Self>
struct Broker::StatusRoad : Broker::Road<Self> {
  template <class M>
  StatusRoad(Broker& b, const M& m, std::string_view noun, Done d)
      : Road<Self>(b, m, noun), done(std::move(d)) {}
  StatusRoad(Broker& b, RoadLog l, utils::clock::SteadyTime started, std::string message_label,
             std::size_t size, std::string_view noun, Done d)
      : Road<Self>(b, std::move(l), started, std::move(message_label), size, noun),
        done(std::move(d)) {}

  Done done;

  void Fail(const Error& err) { End(err); }
  void Succeed() { End({}); }
  void End(Status s) {
    this->Logged(s.error());
    if (done) done(s);
    this->broker.Leave();
  }
};

}  // namespace crv::core::broker
