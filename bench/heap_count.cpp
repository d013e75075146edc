// Counting replacements of the global operator new and delete. Every other
// form (arrays, nothrow) ends in these in the C++ runtime; the aligned forms
// are left alone. The counters are per thread and need no lock.
#include "heap_count.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::uint64_t tAllocations = 0;
thread_local std::uint64_t tBytes = 0;

}  // namespace

namespace svfbench {

HeapCount ThreadHeapCount() { return {tAllocations, tBytes}; }

}  // namespace svfbench

void* operator new(std::size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  ++tAllocations;
  tBytes += size;
  return p;
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
