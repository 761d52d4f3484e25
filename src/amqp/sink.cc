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
      queue_(options_.capacity, [this](Item& item) { Publish(item); }) {}

Sink::~Sink() { Close(); }

void Sink::Close() { queue_.Close(); }

void Sink::Uplink(std::shared_ptr<const types::UplinkMessage> msg,
                  std::shared_ptr<const std::string> json) {
  queue_.Put(Item{std::move(msg), std::move(json), nullptr});
}

void Sink::Event(std::shared_ptr<const types::DeviceEvent> event) {
  queue_.Put(Item{nullptr, nullptr, std::move(event)});
}

void Sink::Publish(const Item& item) {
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

}  // namespace crv::amqp
