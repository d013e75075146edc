// Heap use of the calling thread: the program replaces the C library's
// allocation functions with counting versions (heap_count.cpp), so that a
// benchmark can say how many allocations, and how many bytes, one operation
// asks for, and how much the C library had to obtain from the system for
// them. Only the thread that calls is counted: the simulated host's threads
// allocate too, and they are not the library.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace svfbench {

struct HeapCount {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
  // Bytes of the chunks the C library mapped on their own for this thread
  // (allocations above its mapping threshold), as mapped.
  std::uint64_t mappedBytes = 0;
};

HeapCount ThreadHeapCount();

// The program break now, which becomes the thread's peak; PeakBreak is the
// highest break seen after an allocation of this thread since.
std::uintptr_t ResetPeakBreak();
std::uintptr_t PeakBreak();

// Counts from its construction to Report, which sets the counters
// "allocs" and "heap_bytes" per iteration.
class HeapMeter {
 public:
  HeapMeter() : start_(ThreadHeapCount()) {}
  void Report(benchmark::State& state) const {
    const HeapCount now = ThreadHeapCount();
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(now.allocations - start_.allocations),
        benchmark::Counter::kAvgIterations);
    state.counters["heap_bytes"] =
        benchmark::Counter(static_cast<double>(now.bytes - start_.bytes),
                           benchmark::Counter::kAvgIterations);
  }

 private:
  HeapCount start_;
};

}  // namespace svfbench
