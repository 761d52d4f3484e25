#include "core/handler/fanout.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace crv::core::handler {

using Item = std::variant<types::UplinkMessage, types::DeviceEvent>;

struct FanOut::State : std::enable_shared_from_this<FanOut::State> {
  explicit State(std::vector<std::shared_ptr<Sink>> s) : sinks(std::move(s)) {}

  Queue<types::UplinkMessage> up{0};
  Queue<types::DeviceEvent> events{0};
  const std::vector<std::shared_ptr<Sink>> sinks;

  // A take is outstanding on a queue only while the strand is idle, so that what it has not
  // taken stays with its publisher (and an event can be withdrawn). A take that completes while
  // being cancelled leaves its item in pending.
  struct Intake {
    bool outstanding = false;
    Queue<types::UplinkMessage>::Ticket ticket = 0;
  };

  std::mutex mu;
  bool busy = false;  // one thread runs Pump at a time
  bool closed = false;
  Intake up_in, ev_in;
  std::deque<Item> pending;

  // Owned by the thread that runs Pump.
  std::optional<Item> current;
  std::size_t next_sink = 0;

  template <class T>
  void Arrive(T item, Intake State::*in) {
    {
      std::lock_guard l(mu);
      (this->*in).outstanding = false;
      if (closed) return;
      pending.emplace_back(std::move(item));
      if (busy) return;
      busy = true;
    }
    Pump();
  }

  template <class T>
  void TakeFrom(Queue<T>& q, Intake State::*in) {
    {
      std::lock_guard l(mu);
      if ((this->*in).outstanding) return;
      (this->*in).outstanding = true;
      (this->*in).ticket = 0;
    }
    const auto t = q.Take([self = shared_from_this(), in](std::optional<T> v) {
      if (v) {
        self->Arrive(std::move(*v), in);
      } else {
        std::lock_guard l(self->mu);
        ((*self).*in).outstanding = false;
      }
    });
    std::lock_guard l(mu);
    if ((this->*in).outstanding) (this->*in).ticket = t;
  }

  template <class T>
  void CancelTake(Queue<T>& q, Intake State::*in) {
    Queue<types::UplinkMessage>::Ticket t;
    {
      std::lock_guard l(mu);
      t = (this->*in).outstanding ? (this->*in).ticket : 0;
    }
    if (t != 0 && q.Cancel(t)) {
      std::lock_guard l(mu);
      (this->*in).outstanding = false;
    }
  }

  // Delivers items until none is left or a sink is full; a full sink's put resumes it. A put or
  // take that completes on this thread goes on in the loop, not on the stack.
  void Pump() {
    for (;;) {
      if (!current) {
        bool idle;
        {
          std::lock_guard l(mu);
          if (closed) {
            busy = false;
            return;
          }
          idle = pending.empty();
        }
        if (idle) {
          TakeFrom(up, &State::up_in);
          TakeFrom(events, &State::ev_in);
          std::lock_guard l(mu);
          if (pending.empty() || closed) {
            busy = false;
            return;
          }
        }
        {
          std::lock_guard l(mu);
          current.emplace(std::move(pending.front()));
          pending.pop_front();
          next_sink = 0;
        }
        CancelTake(up, &State::up_in);
        CancelTake(events, &State::ev_in);
      }
      if (next_sink == sinks.size()) {
        current.reset();
        continue;
      }
      Sink& sink = *sinks[next_sink];
      const bool last = next_sink + 1 == sinks.size();
      auto phase = std::make_shared<std::atomic<int>>(0);  // 1: Put returned, 2: it completed
      auto done = [self = shared_from_this(), phase](bool) {
        if (phase->exchange(2) == 1) {
          ++self->next_sink;
          self->Pump();
        }
      };
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            T copy = last ? std::move(v) : v;
            if constexpr (std::is_same_v<T, types::UplinkMessage>) {
              sink.Uplinks().Put(std::move(copy), done);
            } else {
              sink.Events().Put(std::move(copy), done);
            }
          },
          *current);
      if (phase->exchange(1) != 2) return;
      ++next_sink;
    }
  }

  void Close() {
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
      pending.clear();
    }
    up.Close();
    events.Close();
    // Ends a put the strand waits on, which holds the state.
    for (const auto& s : sinks) {
      s->Uplinks().Close();
      s->Events().Close();
    }
  }
};

FanOut::FanOut(utils::timer::Service& timers, std::vector<std::shared_ptr<Sink>> sinks)
    : timers_(timers), state_(std::make_shared<State>(std::move(sinks))) {}

FanOut::~FanOut() { Close(); }

void FanOut::Start() {
  {
    std::lock_guard l(state_->mu);
    if (state_->busy) return;
    state_->busy = true;
  }
  state_->Pump();
}

void FanOut::PublishUplink(types::UplinkMessage up, std::function<void(bool)> taken) {
  state_->up.Put(std::move(up), std::move(taken));
}

void FanOut::EmitEvent(const log::InterfacePtr& log, types::DeviceEvent event) {
  const Queue<types::DeviceEvent>::Ticket t = state_->events.Put(std::move(event), nullptr);
  if (t == 0) return;
  timers_.After(kEventPublishTimeout, [state = state_, t, log] {
    if (auto dropped = state->events.Withdraw(t)) {
      log->Warnf("Could not emit {:?} event", dropped->Event);
    }
  });
}

void FanOut::PutEvent(types::DeviceEvent event, std::function<void(bool)> taken) {
  state_->events.Put(std::move(event), std::move(taken));
}

void FanOut::Close() { state_->Close(); }

}  // namespace crv::core::handler
