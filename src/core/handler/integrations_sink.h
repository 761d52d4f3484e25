#pragma once

// The fan-out's sink of the integrations: what the fan-out puts here goes on to each
// integration's publisher queue (MQTT, then AMQP) in that order, an uplink with its JSON written
// once and shared. One thread of its own does the forwarding, since a publisher queue that is
// full holds up its caller: while the first is full the second gets nothing, and once this sink
// is full too the fan-out waits.
//
//   auto sink = std::make_shared<IntegrationSink>(std::vector<PublicationSink*>{&mqtt, &amqp});
//   handler.AddSink(sink);
//   ...
//   sink->Close();  // after the fan-out closed: forwards what is left, then ends

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "core/handler/fanout.h"
#include "core/types/publication.h"

namespace crv::core::handler {

class IntegrationSink : public Sink {
 public:
  // The targets outlive the sink's thread (Close).
  explicit IntegrationSink(std::vector<types::PublicationSink*> targets);
  // Close.
  ~IntegrationSink() override;

  // Closes the queues (when the fan-out has not), forwards what they still hold and ends the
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

  const std::vector<types::PublicationSink*> targets_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> taken_;
  Intake up_, events_;
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace crv::core::handler
