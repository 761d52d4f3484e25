/*
 * Turns each publication into client calls and hands every resulting token to Await, which arms a
 * timer and a completion callback. The two share a Race, and whichever first sets its flag reports
 * the result while the other returns silently. Both callbacks hold copies of what they need and
 * not the sink, so they can still run after it is gone.
 */
#include "mqtt/sink.h"

#include <atomic>

#include "mqtt/default_client.h"
#include "utils/errors/errors.h"

namespace crv::mqtt {

namespace types = core::types;

Sink::Sink(DefaultClient& client, utils::timer::Service& timers, log::InterfacePtr logger,
           Options options, std::function<void(const Status&)> done)
    : client_(client),
      timers_(timers),
      log_((logger ? std::move(logger) : log::Default())->WithField("Protocol", "MQTT")),
      options_(options),
      done_(std::move(done)) {}

void Sink::Publish(const types::Publication& item) {
  if (item.uplink) {
    const auto& up = *item.uplink;
    auto log = log_->WithFields({{"AppID", up.AppID}, {"DevID", up.DevID}});
    log->Debug("Publish Uplink");
    Token t = client_.PublishUplink(up);
    Await(t, log, "Uplink publish timeout", "Could not publish Uplink");
    if (options_.fields && !up.PayloadFields.empty()) {
      Await(client_.PublishUplinkFields(up.AppID, up.DevID, up.PayloadFields), log,
            "Uplink Fields publish timeout", "Could not publish Uplink Fields");
    }
    return;
  }
  // An item without an uplink must carry an event; this is not checked.
  const auto& ev = *item.event;
  auto log = log_->WithFields({{"AppID", ev.AppID}, {"DevID", ev.DevID}, {"Event", ev.Event}});
  log->Debug("Publish Event");
  Token t = ev.DevID.empty() ? client_.PublishAppEvent(ev.AppID, ev.Event, ev.Data)
                             : client_.PublishDeviceEvent(ev.AppID, ev.DevID, ev.Event, ev.Data);
  Await(t, log, "Event publish timeout", "Could not publish Event");
}

void Sink::Await(Token token, const log::InterfacePtr& log, const char* timeout_text,
                 const char* error_text) {
  // Whichever comes first, the completion or the time-out, reports.
  struct Race {
    std::atomic<bool> settled{false};
    utils::timer::Timer timer;
    std::mutex mu;
  };
  auto race = std::make_shared<Race>();
  auto done = done_;
  {
    // Held until the timer is stored: a timer firing at once would otherwise clear the field first
    // and then have it overwritten.
    std::lock_guard lock(race->mu);
    race->timer = timers_.After(options_.timeout, [race, log, timeout_text, done] {
      {
        // The timer's callback holds the race: forget it, or neither goes.
        std::lock_guard forget(race->mu);
        race->timer = {};
      }
      if (race->settled.exchange(true)) return;
      log->Warn(timeout_text);
      if (done) done(utils::errors::New(timeout_text));
    });
  }
  token.OnComplete([race, log, error_text, done](const Status& s) {
    // exchange returns the old value, so exactly one side sees false and goes on.
    if (race->settled.exchange(true)) return;
    {
      std::lock_guard lock(race->mu);
      // Cancels the time-out and drops the handle, which breaks the cycle between race and timer.
      race->timer.Cancel();
      race->timer = {};
    }
    if (!s.ok()) log->WithError(s.error())->Warn(error_text);
    if (done) done(s);
  });
}

}  // namespace crv::mqtt
