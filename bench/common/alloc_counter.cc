#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// One counter per thread slot, each on a line of its own: a single shared counter would make every
// allocation of a many-threaded benchmark fight over one cache line, a cost of the harness only.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> n{0};
};
constexpr unsigned kSlots = 64;
Slot slots[kSlots];
std::atomic<unsigned> next_slot{0};

[[maybe_unused]] Slot& Mine() {  // unused where sanitizers keep their allocator
  thread_local Slot& s = slots[next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  return s;
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// The replaced operators pair malloc with free, which GCC takes for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  Mine().n.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace crv::bench {

std::uint64_t Allocations() {
  std::uint64_t total = 0;
  for (const Slot& s : slots) total += s.n.load(std::memory_order_relaxed);
  return total;
}

void ReportAllocations(benchmark::State& state, std::uint64_t before, double per_iteration) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(Allocations() - before) /
                         (static_cast<double>(state.iterations()) * per_iteration));
}

}  // namespace crv::bench
