#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace crv::bench {

// Heap allocations made by the whole process so far. Linking bench/common replaces the global
// operator new to count them; sanitizer builds keep their own allocator and count nothing.
std::uint64_t Allocations();

// Sets the counter "allocs/op": allocations since `before`, per `per_iteration` items an iteration.
void ReportAllocations(benchmark::State& state, std::uint64_t before, double per_iteration = 1);

}  // namespace crv::bench
