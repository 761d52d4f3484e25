#pragma once

// A bounded queue that one thread of its own drains in order: the sinks between a producer that
// may wait and work that takes its time, such as publication to a broker.
//
//   workers::TaskQueue<Item> q(10, [&](Item& item) { Publish(item); });
//   q.Put(std::move(item));   // waits while ten items wait
//
// Put waits while the queue is full, so nothing is dropped unseen. Close (and the destructor)
// lets the thread finish what is queued, then ends it; a Put after Close drops its item.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace crv::utils::workers {

template <class T>
class TaskQueue {
 public:
  TaskQueue(std::size_t capacity, std::function<void(T&)> work)
      : capacity_(capacity == 0 ? 1 : capacity),
        work_(std::move(work)),
        thread_([this] { Run(); }) {}
  ~TaskQueue() { Close(); }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False when the queue was closed (the item is dropped).
  bool Put(T item) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Never from the work function.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    while (true) {
      T item;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      work_(item);
    }
  }

  const std::size_t capacity_;
  std::function<void(T&)> work_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace crv::utils::workers
