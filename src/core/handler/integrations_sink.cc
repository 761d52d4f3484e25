#include "core/handler/integrations_sink.h"

#include <optional>
#include <utility>

namespace crv::core::handler {

IntegrationSink::IntegrationSink(std::vector<types::PublicationSink*> targets)
    : targets_(std::move(targets)), thread_([this] { Run(); }) {}

IntegrationSink::~IntegrationSink() { Close(); }

void IntegrationSink::Close() {
  Uplinks().Close();
  Events().Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void IntegrationSink::TakeMore() {
  bool up = false, events = false;
  {
    std::lock_guard lock(mu_);
    if (!taking_up_ && !up_closed_) up = taking_up_ = true;
    if (!taking_events_ && !events_closed_) events = taking_events_ = true;
  }
  // The callbacks run on the thread that completes the take (perhaps this one) and only queue.
  if (up) {
    Uplinks().Take([this](std::optional<types::UplinkMessage> v) {
      std::lock_guard lock(mu_);
      taking_up_ = false;
      if (v) {
        taken_.emplace_back(std::move(*v));
      } else {
        up_closed_ = true;
      }
      cv_.notify_all();
    });
  }
  if (events) {
    Events().Take([this](std::optional<types::DeviceEvent> v) {
      std::lock_guard lock(mu_);
      taking_events_ = false;
      if (v) {
        taken_.emplace_back(std::move(*v));
      } else {
        events_closed_ = true;
      }
      cv_.notify_all();
    });
  }
}

void IntegrationSink::Run() {
  while (true) {
    TakeMore();
    Item item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !taken_.empty() || (up_closed_ && events_closed_); });
      if (taken_.empty()) return;
      item = std::move(taken_.front());
      taken_.pop_front();
    }
    types::Publication p;
    if (auto* up = std::get_if<types::UplinkMessage>(&item)) {
      p.json = std::make_shared<const std::string>(types::MarshalJSON(*up));
      p.uplink = std::make_shared<const types::UplinkMessage>(std::move(*up));
    } else {
      p.event =
          std::make_shared<const types::DeviceEvent>(std::get<types::DeviceEvent>(std::move(item)));
    }
    for (types::PublicationSink* t : targets_) t->Put(p);
  }
}

}  // namespace crv::core::handler
