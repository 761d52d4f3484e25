#pragma once

// A bounded queue between the broker's tasks and its stream server, whose waits are callbacks: a
// put that finds the queue full completes when a take makes room, and a take that finds it empty
// completes when a put brings a value. Closing ends the waits: waiting puts fail and their values
// are not put, waiting takes get nothing once the values still queued are taken. A put and the
// close are ordered under the queue's lock, so nothing is ever put after the close.
//
//   auto q = std::make_shared<Queue<UplinkMessage>>(16);
//   q->Put(std::move(up), [](bool ok) { if (ok) ReadNext(); });
//   q->Take([](std::optional<UplinkMessage> m) { if (m) Route(*m); });
//
// With capacity 0 the queue holds nothing: a put completes only when a take gets its value (a
// hand-over), and a put that waits can be withdrawn, so that its caller bounds the wait:
//
//   auto t = q->Put(std::move(m), done);
//   timers.After(5s, [=] { if (auto back = q->Withdraw(t)) Busy(std::move(*back)); });
//
// A claiming take holds a hand-over's done with its value and completes it itself, once it has
// passed the value on or failed to: the put counts as done when the value has gone on, not when
// it left the queue.
//
//   q->Claim([](std::optional<T> m, Queue<T>::Held held) { Send(*m, std::move(held.done)); });
//
// Callbacks run on the thread whose call completes them, outside the lock, and must not block.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace crv::api::broker::brokerclient {

template <class T>
class Queue {
 public:
  using PutDone = std::function<void(bool ok)>;
  using Taken = std::function<void(std::optional<T>)>;
  // Names a waiting take, for Cancel, or a waiting put, for Withdraw; 0 is one that completed at
  // once.
  using Ticket = std::uint64_t;
  // A claiming take's put: its ticket and its done, empty for a value the queue had admitted.
  struct Held {
    Ticket ticket = 0;
    PutDone done;
  };
  using Claimed = std::function<void(std::optional<T>, Held)>;

  // 0: a hand-over queue, which holds no value.
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // done(true) once v is in the queue (at once when there is room) or, with capacity 0, taken;
  // done(false) when the queue is closed first, and v is dropped. The ticket names a put that
  // waits.
  Ticket Put(T v, PutDone done) {
    std::unique_lock l(mu_);
    if (closed_) {
      l.unlock();
      if (done) done(false);
      return 0;
    }
    if (!takers_.empty()) {
      Taker taker = std::move(takers_.front());
      takers_.pop_front();
      l.unlock();
      Deliver(taker, std::move(v), Held{0, std::move(done)});
      return 0;
    }
    if (items_.size() < capacity_) {
      items_.push_back(std::move(v));
      l.unlock();
      if (done) done(true);
      return 0;
    }
    Ticket t = ++next_ticket_;
    putters_.push_back({t, std::move(v), std::move(done)});
    return t;
  }

  // Withdraws a waiting put: its value comes back and its done is never called. Nothing when the
  // put has completed (or the queue closed) first.
  std::optional<T> Withdraw(Ticket t) {
    if (t == 0) return std::nullopt;
    std::lock_guard l(mu_);
    for (auto it = putters_.begin(); it != putters_.end(); ++it) {
      if (it->ticket == t) {
        std::optional<T> v(std::move(it->value));
        putters_.erase(it);
        return v;
      }
    }
    return std::nullopt;
  }

  enum class Offer { kPut, kFull, kClosed };

  // Puts v only when that needs no wait; a waiting take gets it at once, on this thread.
  Offer TryPut(T v) {
    std::unique_lock l(mu_);
    if (closed_) return Offer::kClosed;
    if (!takers_.empty()) {
      Taker taker = std::move(takers_.front());
      takers_.pop_front();
      l.unlock();
      Deliver(taker, std::move(v));
      return Offer::kPut;
    }
    if (items_.size() >= capacity_) return Offer::kFull;
    items_.push_back(std::move(v));
    return Offer::kPut;
  }

  // fn gets the oldest value, now or when one comes; nothing once the queue is closed and empty.
  Ticket Take(Taken fn) { return TakeAs(Taker{0, std::move(fn), {}}); }

  // A take that holds the put's done with the value (see above); with nothing, no done.
  Ticket Claim(Claimed fn) { return TakeAs(Taker{0, {}, std::move(fn)}); }

  // Gives back a value a take got but could not use: it goes first again (beyond the capacity if
  // need be) or to a waiting take; once the queue is closed it is dropped.
  void Unget(T v) {
    std::unique_lock l(mu_);
    if (closed_) return;
    if (!takers_.empty()) {
      Taker taker = std::move(takers_.front());
      takers_.pop_front();
      l.unlock();
      Deliver(taker, std::move(v));
      return;
    }
    items_.push_front(std::move(v));
  }

  // Gives back what a claiming take got: a held put waits first again under its own ticket, or
  // goes to a waiting take; once the queue is closed its done gets false.
  void Unget(T v, Held held) {
    if (!held.done) return Unget(std::move(v));
    std::unique_lock l(mu_);
    if (closed_) {
      l.unlock();
      held.done(false);
      return;
    }
    if (!takers_.empty()) {
      Taker taker = std::move(takers_.front());
      takers_.pop_front();
      l.unlock();
      Deliver(taker, std::move(v), std::move(held));
      return;
    }
    putters_.push_front({held.ticket, std::move(v), std::move(held.done)});
  }

  // Withdraws a waiting take; true when it had not completed.
  bool Cancel(Ticket t) {
    if (t == 0) return false;
    std::lock_guard l(mu_);
    for (auto it = takers_.begin(); it != takers_.end(); ++it) {
      if (it->ticket == t) {
        takers_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Once; later calls do nothing.
  void Close() {
    std::vector<PutDone> refused;
    std::vector<Taker> ended;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& p : putters_) refused.push_back(std::move(p.done));
      putters_.clear();
      for (auto& t : takers_) ended.push_back(std::move(t));
      takers_.clear();
    }
    for (auto& d : refused) {
      if (d) d(false);
    }
    for (auto& t : ended) End(t);
  }

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Values queued (waiting puts not counted).
  std::size_t size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  std::size_t waiting_puts() const {
    std::lock_guard l(mu_);
    return putters_.size();
  }

 private:
  struct Putter {
    Ticket ticket;
    T value;
    PutDone done;
  };
  struct Taker {
    Ticket ticket;
    Taken fn;
    Claimed claimed;
  };

  // A plain take's put is done once the value is out of the queue.
  static void Deliver(Taker& t, T v, Held held = {}) {
    if (t.claimed) return t.claimed(std::move(v), std::move(held));
    t.fn(std::move(v));
    if (held.done) held.done(true);
  }
  static void End(Taker& t) {
    if (t.claimed) return t.claimed(std::nullopt, Held{});
    t.fn(std::nullopt);
  }

  Ticket TakeAs(Taker taker) {
    std::unique_lock l(mu_);
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      PutDone admitted;
      if (!putters_.empty()) {
        items_.push_back(std::move(putters_.front().value));
        admitted = std::move(putters_.front().done);
        putters_.pop_front();
      }
      l.unlock();
      Deliver(taker, std::move(v));
      if (admitted) admitted(true);
      return 0;
    }
    if (!putters_.empty()) {  // a hand-over queue: the take meets the oldest waiting put
      Putter p = std::move(putters_.front());
      putters_.pop_front();
      l.unlock();
      Deliver(taker, std::move(p.value), Held{p.ticket, std::move(p.done)});
      return 0;
    }
    if (closed_) {
      l.unlock();
      End(taker);
      return 0;
    }
    taker.ticket = ++next_ticket_;
    takers_.push_back(std::move(taker));
    return takers_.back().ticket;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> items_;
  std::deque<Putter> putters_;
  std::deque<Taker> takers_;
  Ticket next_ticket_ = 0;
};

}  // namespace crv::api::broker::brokerclient
