#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// The replaced operators pair malloc with free, which GCC takes for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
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

std::uint64_t Allocations() { return allocations.load(std::memory_order_relaxed); }

void ReportAllocations(benchmark::State& state, std::uint64_t before, double per_iteration) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(Allocations() - before) /
                         (static_cast<double>(state.iterations()) * per_iteration));
}

}  // namespace crv::bench
