#pragma once

// The routers or the handlers the broker has met: per peer ID the number of its open streams and
// the hand-over queue they share. A message for a peer waits until one of its streams takes it
// (or, for a stream that claims it, has sent it), at most put_timeout and behind at most
// max_waiting others; a peer without an open stream, one whose last stream ends while a message
// waits, or one that is that far behind fails the message.
//
//   auto q = routers.Activate("r1");            // a stream opened; it reads from q
//   routers.HandOver("r1", down, [](Status s) { ... });
//   routers.Deactivate("r1");                   // that stream ended
//
// Records come only from Activate (a message cannot create one) and live until the broker goes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "api/broker/brokerclient/queue.h"
#include "utils/errors/errors.h"
#include "utils/errors/result.h"
#include "utils/timer/timer.h"

namespace crv::core::broker {

struct PeerOptions {
  std::size_t max_waiting = 256;
  std::chrono::nanoseconds put_timeout = std::chrono::seconds(5);
};

template <class T>
class Peers {
 public:
  using Queue = api::broker::brokerclient::Queue<T>;
  // Runs once, on the thread that completed the hand-over (a stream's, a timer's or the
  // caller's): it must not block.
  using Done = std::function<void(Status)>;

  // kind names the peers in errors: "Router" or "Handler".
  Peers(std::string kind, utils::timer::Service& timers, PeerOptions options = {})
      : kind_(std::move(kind)), timers_(timers), options_(options) {}
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // A stream of the peer opened: the queue it reads from.
  std::shared_ptr<Queue> Activate(std::string_view id) {
    Record& r = Get(id);
    std::lock_guard l(r.mu);
    if (!r.queue) r.queue = std::make_shared<Queue>(0);
    ++r.conns;
    streams_.fetch_add(1);
    return r.queue;
  }

  // A stream of the peer ended; the last one closes the queue, which fails waiting messages.
  Status Deactivate(std::string_view id) {
    Record* r = Find(id);
    if (r == nullptr) return NotActive(id);
    std::shared_ptr<Queue> closing;
    {
      std::lock_guard l(r->mu);
      if (r->conns == 0) return NotActive(id);
      streams_.fetch_sub(1);
      if (--r->conns == 0) closing = std::move(r->queue);
    }
    if (closing) closing->Close();
    return {};
  }

  void HandOver(std::string_view id, T v, Done done) {
    Record* r = Find(id);
    std::shared_ptr<Queue> q;
    if (r != nullptr) {
      std::lock_guard l(r->mu);
      q = r->queue;
    }
    if (!q) return done(NotActive(id));
    if (r->waiting.fetch_add(1) >= options_.max_waiting) {
      r->waiting.fetch_sub(1);
      return done(Busy(id));
    }
    auto state = std::make_shared<Waiting>();
    state->done = std::move(done);
    state->record = r;
    state->peers = this;
    // The errors are made only when they happen: most hand-overs succeed.
    auto finish = [state](bool ok) {
      if (state->finished.exchange(true)) return;
      state->record->waiting.fetch_sub(1);
      std::unique_lock l(state->mu);
      state->timer.Cancel();
      l.unlock();
      state->done(ok ? Status() : Status(state->peers->NotActive(state->record->id)));
    };
    const auto ticket = q->Put(std::move(v), finish);
    if (state->finished.load()) return;
    std::weak_ptr<Queue> weak = q;
    // The put's completion keeps the state while the put waits or a stream that claimed it
    // sends it; the timer only looks at it.
    std::weak_ptr<Waiting> waiting = state;
    std::lock_guard l(state->mu);
    state->timer = timers_.After(options_.put_timeout, [weak, waiting, ticket] {
      auto st = waiting.lock();
      if (!st) return;
      // Still waiting: withdrawn. Claimed and still being sent: it may yet arrive, but the wait
      // is over and the hand-over has not been shown to succeed.
      if (auto queue = weak.lock()) (void)queue->Withdraw(ticket);
      if (st->finished.exchange(true)) return;
      st->record->waiting.fetch_sub(1);
      st->done(st->peers->Busy(st->record->id));
    });
  }

  // The hand-over's "busy" error when the peer is already max_waiting behind, without queueing:
  // for work that is worth doing only if the peer can take its result.
  Status CheckRoom(std::string_view id) const {
    const Record* r = Find(id);
    if (r != nullptr && r->waiting.load() >= options_.max_waiting) return Busy(id);
    return {};
  }

  // Records met so far, and streams open now.
  std::size_t records() const {
    std::shared_lock l(mu_);
    return records_.size();
  }
  std::size_t streams() const { return streams_.load(); }

 private:
  struct Record {
    explicit Record(std::string_view i) : id(i) {}
    const std::string id;
    std::mutex mu;
    int conns = 0;
    std::shared_ptr<Queue> queue;  // absent while no stream is open
    std::atomic<std::size_t> waiting{0};
  };
  struct Waiting {
    std::atomic<bool> finished{false};
    std::mutex mu;
    utils::timer::Timer timer;
    Done done;
    Record* record = nullptr;
    const Peers* peers = nullptr;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Record& Get(std::string_view id) {
    if (Record* r = Find(id)) return *r;
    std::unique_lock l(mu_);
    auto& slot = records_[std::string(id)];
    if (!slot) slot = std::make_unique<Record>(id);
    return *slot;
  }
  Record* Find(std::string_view id) const {
    std::shared_lock l(mu_);
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : it->second.get();
  }
  Error NotActive(std::string_view id) const {
    return utils::errors::NewErrInternal(kind_ + " " + std::string(id) + " not active");
  }
  Error Busy(std::string_view id) const {
    return utils::errors::NewErrInternal(kind_ + " " + std::string(id) + " busy");
  }

  const std::string kind_;
  utils::timer::Service& timers_;
  const PeerOptions options_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Record>, Hash, std::equal_to<>> records_;
  std::atomic<std::size_t> streams_{0};
};

}  // namespace crv::core::broker
