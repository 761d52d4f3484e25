#pragma once

// The fan-out's sink of one integration: a thread of its own takes what the fan-out put here,
// each queue in its order, and publishes it through the integration's publisher. The publisher does
// not wait for the result (AMQP's waits at its bound of publications in flight), so the thread
// falls behind only when it is held up itself; once this sink is full the fan-out waits, and with
// it the other integrations.
//
//   auto sink = std::make_shared<IntegrationSink>(mqtt_publisher);
//   handler.AddSink(sink);
//   ...
//   sink->Close();  // after the fan-out closed: publishes what is left, then ends

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "core/handler/fanout.h"
#include "core/types/publication.h"

namespace crv::core::handler {

class IntegrationSink : public Sink {
 public:
  // The target outlives the sink's thread (Close).
  explicit IntegrationSink(types::PublicationSink& target);
  // Close.
  ~IntegrationSink() override;

  // Closes the queues (when the fan-out has not), publishes what they still hold and ends the
  // thread. Later calls return at once.
  void Close();

 private:
  using Item = std::variant<types::UplinkMessage, types::DeviceEvent>;
  // One take open at a time on each queue, until it is closed and empty.
  struct Intake {
    bool taking = false;
    bool closed = false;
  };
  void Run();
  template <class T>
  void TakeFrom(Queue<T>& q, Intake& in);

  types::PublicationSink& target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> taken_;
  Intake up_, events_;
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace crv::core::handler
