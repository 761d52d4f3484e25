#pragma once

// A bounded first-in-first-out queue for any number of producers and consumers that never waits
// and takes no lock: every operation either succeeds at once or reports that the queue is full or
// empty. Each slot carries a sequence number that says whose turn it is: 2p when position p may
// be written, 2p + 1 once it holds p's value. A slot's value is only ever touched by the one thread
// whose claim of the position succeeded. (Doubling keeps the two marks apart also for a capacity
// of 1, where p + 1 would be both "full" and "free for the next round".) Storage is allocated
// once, at construction.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace crv::rpc::streambuffer {

template <class T>
class Ring {
 public:
  // capacity >= 1.
  explicit Ring(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), slots_(new Slot[capacity_]) {
    for (std::size_t i = 0; i < capacity_; ++i)
      slots_[i].seq.store(2 * i, std::memory_order_relaxed);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Moves v in when there is room; v is left as it was when the queue is full. A queue whose
  // oldest entry is being taken at this moment may count as full.
  bool TryPush(T& v) {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots_[pos % capacity_];
      std::uint64_t seq = s.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::int64_t>(seq - 2 * pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          s.value = std::move(v);
          s.seq.store(2 * pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // The oldest entry, or nothing when the queue is empty.
  std::optional<T> TryPop() {
    std::uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots_[pos % capacity_];
      std::uint64_t seq = s.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::int64_t>(seq - (2 * pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<T> out(std::move(s.value));
          s.value = T();
          s.seq.store(2 * (pos + capacity_), std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> seq{0};
    T value{};
  };

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};
};

}  // namespace crv::rpc::streambuffer
