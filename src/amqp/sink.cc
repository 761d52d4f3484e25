#include "amqp/sink.h"

#include "amqp/publisher.h"

namespace crv::amqp {

namespace types = core::types;

Sink::Sink(Publisher& publisher, log::InterfacePtr logger, Options options,
           std::function<void(const Status&)> done)
    : publisher_(publisher),
      log_((logger ? std::move(logger) : log::Default())->WithField("Protocol", "AMQP")),
      options_(options),
      done_(std::move(done)),
      task_([this] { Run(); }) {}

Sink::~Sink() { Close(); }

void Sink::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
  if (task_.joinable()) task_.join();
}

void Sink::Uplink(std::shared_ptr<const types::UplinkMessage> msg,
                  std::shared_ptr<const std::string> json) {
  Put(Item{std::move(msg), std::move(json), nullptr});
}

void Sink::Event(std::shared_ptr<const types::DeviceEvent> event) {
  Put(Item{nullptr, nullptr, std::move(event)});
}

void Sink::Put(Item item) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || queue_.size() < options_.capacity; });
  if (closed_) return;
  queue_.push_back(std::move(item));
  lock.unlock();
  changed_.notify_all();
}

void Sink::Run() {
  while (true) {
    Item item;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    Status s;
    if (item.uplink) {
      const auto& up = *item.uplink;
      auto log = log_->WithFields({{"AppID", up.AppID}, {"DevID", up.DevID}});
      log->Debug("Publish Uplink");
      s = item.json ? publisher_.PublishUplinkJSON(up, *item.json) : publisher_.PublishUplink(up);
      if (!s.ok()) log->WithError(s.error())->Warn("Could not publish Uplink");
    } else {
      const auto& ev = *item.event;
      auto log = log_->WithFields({{"AppID", ev.AppID}, {"DevID", ev.DevID}, {"Event", ev.Event}});
      log->Debug("Publish Event");
      if (ev.DevID.empty()) {
        s = publisher_.PublishAppEvent(ev.AppID, ev.Event, ev.Data);
        if (!s.ok()) log->WithError(s.error())->Warn("Could not publish App Event");
      } else {
        s = publisher_.PublishDeviceEvent(ev.AppID, ev.DevID, ev.Event, ev.Data);
        if (!s.ok()) log->WithError(s.error())->Warn("Could not publish Device Event");
      }
    }
    if (done_) done_(s);
  }
}

}  // namespace crv::amqp
