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
      queue_(options_.capacity, [this](types::Publication& item) { Publish(item); }) {}

Sink::~Sink() { Close(); }

void Sink::Close() { queue_.Close(); }

void Sink::Put(types::Publication p) { queue_.Put(std::move(p)); }

void Sink::Publish(const types::Publication& item) {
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
