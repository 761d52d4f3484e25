/*
 * Merges two queues into one deque and publishes from a single thread. Run keeps at most one take
 * open per queue; each completed take appends to taken_ under mu_ and wakes Run, which publishes
 * outside the lock. A take that completes empty marks its queue closed, and Run returns once both
 * are closed and taken_ is drained.
 */
#include "core/handler/integrations_sink.h"

#include <optional>
#include <utility>

namespace crv::core::handler {

IntegrationSink::IntegrationSink(types::PublicationSink& target)
    : target_(target), thread_([this] { Run(); }) {}

IntegrationSink::~IntegrationSink() { Close(); }

void IntegrationSink::Close() {
  Uplinks().Close();
  Events().Close();
  // A thread that joined itself would deadlock, hence the id check.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

template <class T>
void IntegrationSink::TakeFrom(Queue<T>& q, Intake& in) {
  {
    std::lock_guard lock(mu_);
    if (in.taking || in.closed) return;
    in.taking = true;
  }
  // Runs on the thread that completes the take (perhaps this one) and only queues.
  q.Take([this, &in](std::optional<T> v) {
    // TakeFrom has released mu_ by now; a take completing on the same thread would otherwise lock
    // it twice.
    std::lock_guard lock(mu_);
    in.taking = false;
    if (v) {
      taken_.emplace_back(std::move(*v));
    } else {
      in.closed = true;
    }
    cv_.notify_all();
  });
}

void IntegrationSink::Run() {
  while (true) {
    TakeFrom(Uplinks(), up_);
    TakeFrom(Events(), events_);
    Item item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !taken_.empty() || (up_.closed && events_.closed); });
      if (taken_.empty()) return;
      item = std::move(taken_.front());
      taken_.pop_front();
    }
    types::Publication p;
    if (auto* up = std::get_if<types::UplinkMessage>(&item)) {
      p.uplink = std::make_shared<const types::UplinkMessage>(std::move(*up));
    } else {
      p.event =
          std::make_shared<const types::DeviceEvent>(std::get<types::DeviceEvent>(std::move(item)));
    }
    target_.Publish(p);
  }
}

}  // namespace crv::core::handler
