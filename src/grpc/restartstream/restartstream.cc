#include "grpc/restartstream/restartstream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace crv::rpc::restartstream {

namespace errors = ::crv::utils::errors;
using errors::Code;

Settings DefaultSettings() {
  return Settings{{Code::kCanceled, Code::kUnknown, Code::kDeadlineExceeded, Code::kAborted,
                   Code::kUnavailable},
                  backoff::DefaultConfig};
}

const Error& ErrStreamClosed() {
  static const Error err = errors::New("grpc: stream closed");
  return err;
}

// The timer service while it may be used, and how to end each stream waiting on it.
struct Link::Waits {
  std::mutex mu;
  utils::timer::Service* timers;
  std::unordered_map<const void*, std::function<void()>> waiting;

  void Forget(const void* who) {
    std::lock_guard l(mu);
    waiting.erase(who);
  }
};

namespace {

Code CodeOf(const Error& err) {
  if (err.root().Is(errors::Type::kCanceled)) return Code::kCanceled;
  return errors::BuildGRPCError(err).status_code();
}

// One stream the caller opened: its openings, one at a time, and the waits between them. Each
// step starts the next (an opening's done, a timer), so no two run at once.
class Restart final : public std::enable_shared_from_this<Restart> {
 public:
  Restart(const server::ClientCall& call, server::Next next, server::Done done,
          std::shared_ptr<Link::Waits> waits, std::shared_ptr<const Settings> settings,
          log::InterfacePtr log)
      : call_(call),
        next_(std::move(next)),
        done_(std::move(done)),
        waits_(std::move(waits)),
        settings_(std::move(settings)),
        log_(std::move(log)) {}

  void Begin() {
    call_.KeepSendsOnBreak();
    std::weak_ptr<Restart> weak = weak_from_this();
    call_.OnCancel([weak] {
      if (auto self = weak.lock()) self->Cancelled();
    });
    Attempt();
  }

 private:
  void Attempt() {
    std::optional<server::Next> next;
    {
      std::lock_guard l(mu_);
      if (finished_) return;
      next = next_;
    }
    if (call_.cancelled()) {
      Finish(errors::Canceled());
      return;
    }
    accepted_ = call_.openings_accepted();
    messages_ = call_.messages_received();
    log_->Debug("restartstream: starting");
    (*next)([self = shared_from_this()](Error err) { self->Ended(std::move(err)); });
  }

  void Ended(Error err) {
    const bool opened = call_.openings_accepted() > accepted_;
    if (opened) {
      retries_ = 0;
      if (call_.messages_received() > messages_) broken_ = 0;
    }
    // A cancelled stream ends as cancelled, also when the opening failed otherwise first.
    if (call_.cancelled()) {
      Finish(errors::Canceled());
      return;
    }
    if (!err) {  // the server ended it
      Finish(Error());
      return;
    }
    {
      std::lock_guard l(mu_);
      last_err_ = err;
    }
    const bool retryable = std::ranges::find(settings_->RetryableCodes, CodeOf(err)) !=
                           settings_->RetryableCodes.end();
    auto self = shared_from_this();
    if (!opened) {
      log_->Debug("restartstream: setup unsuccessful", {{"error", err.status_message()}});
      if (!retryable) {
        call_.SetClosedError(ErrStreamClosed());
        Finish(std::move(err));
        return;
      }
      // A refused opening waits twice: the back-off of its count, then that of the raised one.
      Wait(Backoff(retries_), "restartstream: backing off Start", {}, [self] {
        ++self->retries_;
        self->Wait(self->Backoff(self->retries_), "restartstream: backing off", {},
                   [self] { self->Attempt(); });
      });
      return;
    }
    if (!retryable) {
      Finish(std::move(err));
      return;
    }
    // A broken stream waits once before it opens again: the base delay after a stream that
    // brought messages, growing while the new streams break before a message came.
    Wait(Backoff(broken_++), "restartstream: backing off", err, [self] { self->Attempt(); });
  }

  std::chrono::nanoseconds Backoff(std::int64_t n) const { return settings_->Backoff.Backoff(n); }

  void Wait(std::chrono::nanoseconds d, const char* what, const Error& cause,
            std::function<void()> then) {
    Error end = errors::Canceled();
    {
      std::lock_guard l(mu_);
      if (finished_) return;
      if (!cancel_heard_) {
        std::lock_guard w(waits_->mu);
        if (waits_->timers == nullptr) {
          end = last_err_;
        } else {
          timer_ = waits_->timers->After(d, [self = shared_from_this(), then = std::move(then)] {
            self->waits_->Forget(self.get());
            {
              std::lock_guard fired(self->mu_);
              if (self->finished_) return;
              self->timer_ = {};
            }
            then();
          });
          waits_->waiting[this] = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->Stopped();
          };
          if (cause) {
            log_->Debug(what, {{"error", cause.status_message()}, {"duration", d}});
          } else {
            log_->Debug(what, {{"duration", d}});
          }
          return;
        }
      }
    }
    Finish(std::move(end));
  }

  // The timer service goes: a wait under way ends the stream with the error it broke with.
  void Stopped() {
    Error end;
    {
      std::lock_guard l(mu_);
      if (finished_ || !timer_ || !timer_.Cancel()) return;
      timer_ = {};
      end = last_err_;
    }
    Finish(std::move(end));
  }

  // The caller cancelled: a wait under way ends the stream now; an opening under way ends by
  // itself with the cancellation.
  void Cancelled() {
    {
      std::lock_guard l(mu_);
      cancel_heard_ = true;
      if (finished_ || !timer_ || !timer_.Cancel()) return;
      timer_ = {};
    }
    Finish(errors::Canceled());
  }

  void Finish(Error err) {
    server::Done done;
    std::optional<server::Next> next;
    {
      std::lock_guard l(mu_);
      if (finished_) return;
      finished_ = true;
      done = std::move(done_);
      next.swap(next_);
    }
    waits_->Forget(this);
    done(std::move(err));
  }

  const server::ClientCall& call_;  // valid while next_ holds the stream
  std::mutex mu_;
  std::optional<server::Next> next_;
  server::Done done_;
  bool finished_ = false;
  bool cancel_heard_ = false;
  utils::timer::Timer timer_;
  Error last_err_;  // what the last opening ended with
  // Touched only by the step under way.
  std::int64_t retries_ = -1;  // refused openings in a row; -1 before the first opening
  std::int64_t broken_ = 0;    // streams that broke since the last message came
  std::uint64_t accepted_ = 0;  // the call's counts when the opening under way began
  std::uint64_t messages_ = 0;
  std::shared_ptr<Link::Waits> waits_;
  std::shared_ptr<const Settings> settings_;
  log::InterfacePtr log_;
};

}  // namespace

Link::Link(utils::timer::Service& timers, Settings settings, log::InterfacePtr logger)
    : waits_(std::make_shared<Waits>()),
      settings_(std::make_shared<const Settings>(std::move(settings))),
      logger_(std::move(logger)) {
  waits_->timers = &timers;
}

void Link::Stop() {
  std::unordered_map<const void*, std::function<void()>> waiting;
  {
    std::lock_guard l(waits_->mu);
    waits_->timers = nullptr;
    waiting.swap(waits_->waiting);
  }
  for (auto& [who, stop] : waiting) stop();
}

void Link::Open(const server::ClientCall& call, server::Next next, server::Done done) {
  const log::InterfacePtr& base = logger_ ? logger_ : log::Default();
  auto r = std::make_shared<Restart>(call, std::move(next), std::move(done), waits_, settings_,
                                     base->WithField("method", std::string(call.path())));
  r->Begin();
}

}  // namespace crv::rpc::restartstream
