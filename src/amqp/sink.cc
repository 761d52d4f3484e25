/*
 * Hands publications to the publisher's asynchronous calls and bounds how many are unanswered.
 * Publish takes a slot in the window before posting; the completion logs a failure, calls done and
 * gives the slot back. Close waits on the same condition variable until no slot is taken.
 */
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
      window_(std::make_shared<Window>()) {}

Sink::~Sink() { Close(); }

void Sink::Close() {
  std::unique_lock lock(window_->mu);
  window_->cv.wait(lock, [&] { return window_->open == 0; });
}

void Sink::Publish(const types::Publication& item) {
  {
    // The lock ends with this block, before anything is posted: a completion that runs on the
    // calling thread takes the same mutex and would deadlock.
    std::unique_lock lock(window_->mu);
    // With a bound of 0 the wait below could not end, as no unsigned count is less than 0.
    const std::size_t bound = options_.in_flight == 0 ? 1 : options_.in_flight;
    window_->cv.wait(lock, [&] { return window_->open < bound; });
    ++window_->open;
  }
  auto report = [window = window_, done = done_](log::InterfacePtr log, const char* error_text) {
    return [window, done, log = std::move(log), error_text](const Status& s) {
      if (!s.ok()) log->WithError(s.error())->Warn(error_text);
      if (done) done(s);
      // Released after done has returned, so Close does not return while a callback is still
      // running.
      std::lock_guard lock(window->mu);
      --window->open;
      window->cv.notify_all();
    };
  };
  if (item.uplink) {
    const auto& up = *item.uplink;
    auto log = log_->WithFields({{"AppID", up.AppID}, {"DevID", up.DevID}});
    log->Debug("Publish Uplink");
    publisher_.PublishUplinkAsync(up, report(std::move(log), "Could not publish Uplink"));
    return;
  }
  const auto& ev = *item.event;
  auto log = log_->WithFields({{"AppID", ev.AppID}, {"DevID", ev.DevID}, {"Event", ev.Event}});
  log->Debug("Publish Event");
  if (ev.DevID.empty()) {
    publisher_.PublishAppEventAsync(ev.AppID, ev.Event, ev.Data,
                                    report(std::move(log), "Could not publish App Event"));
  } else {
    publisher_.PublishDeviceEventAsync(ev.AppID, ev.DevID, ev.Event, ev.Data,
                                       report(std::move(log), "Could not publish Device Event"));
  }
}

}  // namespace crv::amqp
