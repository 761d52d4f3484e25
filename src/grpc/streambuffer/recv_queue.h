#pragma once

// The queue a stream's received messages go into: bounded, and a full queue gives up its oldest
// message rather than make the receiving side wait. Its reader waits with a callback:
//
//   q->Take([](std::optional<std::shared_ptr<Item>> m) { if (m) Use(**m); else Ended(); });
//
// Closing ends the waits: a reader sees the messages still queued, then the end; what comes after
// the close is discarded. Callbacks run on the thread whose call completes them, outside the
// lock, and must not block.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace crv::rpc::streambuffer {

template <class T>
class RecvQueue {
 public:
  using Taken = std::function<void(std::optional<T>)>;

  explicit RecvQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  RecvQueue(const RecvQueue&) = delete;
  RecvQueue& operator=(const RecvQueue&) = delete;

  // Queues v without waiting; true when the oldest message gave way for it. After the close v is
  // discarded, and that is no drop.
  bool Push(T v) {
    std::unique_lock l(mu_);
    if (closed_) return false;
    if (!takers_.empty()) {
      Taken fn = std::move(takers_.front());
      takers_.pop_front();
      l.unlock();
      fn(std::move(v));
      return false;
    }
    if (items_.size() >= capacity_) {
      // Destroyed outside the lock: a message's destructor may be anything.
      T oldest = std::move(items_.front());
      items_.pop_front();
      items_.push_back(std::move(v));
      l.unlock();
      return true;
    }
    items_.push_back(std::move(v));
    return false;
  }

  // fn gets the oldest message, now or when one comes; nothing once the queue is closed and empty.
  void Take(Taken fn) {
    std::unique_lock l(mu_);
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      l.unlock();
      fn(std::move(v));
      return;
    }
    if (closed_) {
      l.unlock();
      fn(std::nullopt);
      return;
    }
    takers_.push_back(std::move(fn));
  }

  // Once; later calls do nothing.
  void Close() {
    std::deque<Taken> ended;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      ended.swap(takers_);
    }
    for (auto& fn : ended) fn(std::nullopt);
  }

  std::size_t capacity() const { return capacity_; }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> items_;
  std::deque<Taken> takers_;
};

}  // namespace crv::rpc::streambuffer
