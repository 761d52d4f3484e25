#pragma once

// A bounded first-in-first-out queue for any number of producers and one consumer that never
// waits and takes no lock; when it is full, a new entry takes the place of the oldest.
//
// One word holds the tail (round and slot index) and the count, so that a producer claims its
// position, and on a full queue also takes the oldest entry away from the consumer, with a single
// compare-and-swap: a full queue's oldest entry sits in the very slot the next position uses, so
// giving way is an overwrite of that slot. Each slot carries a sequence number that says whose
// turn it is: 2r when round r may be written, 2r + 1 once it holds round r's value, and a mark
// (ignored by every comparison) when the consumer waits for it: the producer that publishes into
// the slot swaps the number and so learns that it must wake the consumer. A slot's value is only
// ever touched by the one thread whose claim of it succeeded. Storage is allocated once, at
// construction; drops are counted per slot by the slot's owner, so that counting them writes
// nothing the other producers share.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace crv::rpc::streambuffer {

template <class T>
class Ring {
 public:
  static constexpr std::size_t kMaxCapacity = 4096;

  enum class Pushed {
    kQueued,
    kReplaced,  // the oldest entry gave way
    kLost,      // the slot was still being filled or emptied: the new entry did not go in
  };

  // 1 <= capacity <= kMaxCapacity (clamped).
  explicit Ring(std::size_t capacity)
      : capacity_(static_cast<std::uint32_t>(std::clamp<std::size_t>(capacity, 1, kMaxCapacity))),
        slots_(new Slot[capacity_]) {
    for (std::uint32_t i = 0; i < capacity_; ++i) slots_[i].seq.store(0, std::memory_order_relaxed);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Moves v in (v is left as it was when it is lost). wake is set when the consumer waits for this
  // entry. The entry that gave way is destroyed after v is in.
  Pushed Push(T& v, bool& wake) {
    [[maybe_unused]] T old{};  // the entry that gave way: destroyed once v is in
    std::uint64_t w = state_.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t round = Round(w);
      const std::uint32_t index = Index(w), count = Count(w);
      Slot& s = slots_[index];
      const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
      const bool full = count == capacity_;
      // Not full: the slot waits for this round. Full: it holds the oldest, from the round before.
      const std::uint64_t want = full ? Published(round - 1) : Writable(round);
      const bool ready = (seq & ~kWaiting) == want;
      if (!ready) {
        const std::uint64_t now = state_.load(std::memory_order_acquire);
        if (now != w) {
          w = now;
          continue;
        }
        // Counted on the slot, whose line the losers hold already.
        s.lost.fetch_add(1, std::memory_order_relaxed);
        return Pushed::kLost;
      }
      if (!state_.compare_exchange_weak(w, Next(w, full), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        continue;
      }
      if (full) {
        old = std::move(s.value);
        s.dropped.store(s.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      }
      s.value = std::move(v);
      wake = (s.seq.exchange(Published(round), std::memory_order_acq_rel) & kWaiting) != 0;
      return full ? Pushed::kReplaced : Pushed::kQueued;
    }
  }

  // The oldest entry. When there is none yet, the consumer waits for it: its producer gets wake.
  // One consumer at a time.
  std::optional<T> PopOrWait() {
    std::uint64_t w = state_.load(std::memory_order_acquire);
    for (;;) {
      const std::uint32_t count = Count(w);
      // The head is count positions behind the tail, in this round or the one before.
      const bool back = Index(w) < count;
      const std::uint32_t index = back ? Index(w) + capacity_ - count : Index(w) - count;
      const std::uint64_t round = back ? Round(w) - 1 : Round(w);
      Slot& s = slots_[index];
      std::uint64_t seq = s.seq.load(std::memory_order_acquire);
      if ((seq & ~kWaiting) == Published(round)) {
        if (count == 0) {  // published since w was read
          w = state_.load(std::memory_order_acquire);
          continue;
        }
        if (!state_.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
          continue;
        }
        std::optional<T> out(std::move(s.value));
        s.value = T();
        s.seq.store(Writable(round + 1), std::memory_order_release);
        return out;
      }
      // The head is still being written, or there is none: whoever writes its slot next wakes us.
      if (!(seq & kWaiting) &&
          !s.seq.compare_exchange_strong(seq, seq | kWaiting, std::memory_order_acq_rel)) {
        w = state_.load(std::memory_order_acquire);
        continue;
      }
      // The mark counts only on the head's slot: w must still be the word. A mark left on another
      // slot costs a needless wake at most.
      const std::uint64_t now = state_.load(std::memory_order_acquire);
      if (now == w) return std::nullopt;
      w = now;
    }
  }

  // Entries that gave way or were lost, so far.
  std::uint64_t dropped() const {
    std::uint64_t n = 0;
    for (std::uint32_t i = 0; i < capacity_; ++i) {
      n += slots_[i].dropped.load(std::memory_order_relaxed) +
           slots_[i].lost.load(std::memory_order_relaxed);
    }
    return n;
  }

 private:
  // The state word: round (39 bits) | index (12 bits) | count (13 bits).
  static constexpr int kCountBits = 13;
  static constexpr int kIndexBits = 12;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
  static constexpr std::uint64_t kRoundMask =
      (std::uint64_t{1} << (64 - kCountBits - kIndexBits)) - 1;
  static constexpr std::uint64_t kWaiting = std::uint64_t{1} << 63;
  static_assert(kMaxCapacity <= kIndexMask + 1 && kMaxCapacity <= kCountMask);

  static std::uint64_t Round(std::uint64_t w) { return w >> (kCountBits + kIndexBits); }
  static std::uint32_t Index(std::uint64_t w) {
    return static_cast<std::uint32_t>((w >> kCountBits) & kIndexMask);
  }
  static std::uint32_t Count(std::uint64_t w) { return static_cast<std::uint32_t>(w & kCountMask); }
  // Rounds wrap with the word; the sequence numbers wrap with them.
  static std::uint64_t Writable(std::uint64_t round) { return (round & kRoundMask) << 1; }
  static std::uint64_t Published(std::uint64_t round) { return Writable(round) | 1; }

  // The word after a claim of the tail; a full queue's count stays.
  std::uint64_t Next(std::uint64_t w, bool full) const {
    std::uint64_t round = Round(w);
    std::uint64_t index = Index(w) + 1;
    if (index == capacity_) {
      index = 0;
      round = (round + 1) & kRoundMask;
    }
    return (round << (kCountBits + kIndexBits)) | (index << kCountBits) |
           (Count(w) + (full ? 0 : 1));
  }

  struct alignas(64) Slot {
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> dropped{0};  // written only by the slot's owner
    std::atomic<std::uint64_t> lost{0};     // by the producers that found the slot busy
    T value{};
  };

  const std::uint32_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> state_{0};
};

}  // namespace crv::rpc::streambuffer
