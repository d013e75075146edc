/*
 * Replaces the program's plain and nothrow operator new and delete so that requested bytes are
 * counted in two atomics shared by all threads. Each new goes through Allocate, which stores the
 * size ahead of the memory it hands out, and each delete through Free, which steps back to read
 * it, so the two must stay replaced together. The headers themselves are not counted.
 */
#include "heap_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace simtest::heap {

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

// Every block carries its size in a header of the default new alignment,
// so that a delete without a size knows what it frees.
constexpr std::size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(kHeader >= sizeof(std::size_t));

void* Allocate(std::size_t n) noexcept {
  void* block = std::malloc(kHeader + n);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = n;
  // fetch_add returns the count before the addition, so adding n gives the total this allocation
  // reached, even if other threads change gLive meanwhile.
  const std::size_t live = gLive.fetch_add(n) + n;
  std::size_t peak = gPeak.load();
  // A failed exchange loads the current peak into peak: with live 150 against 100, another
  // thread's 180 ends the loop instead of being overwritten.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  gLive.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

std::size_t Live() { return gLive.load(); }
std::size_t Peak() { return gPeak.load(); }
void ResetPeak() { gPeak.store(gLive.load()); }

}  // namespace simtest::heap

void* operator new(std::size_t n) {
  void* p = simtest::heap::Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = simtest::heap::Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return simtest::heap::Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return simtest::heap::Allocate(n);
}
void operator delete(void* p) noexcept { simtest::heap::Free(p); }
void operator delete[](void* p) noexcept { simtest::heap::Free(p); }
// The size passed in is ignored, since the header holds it.
void operator delete(void* p, std::size_t) noexcept { simtest::heap::Free(p); }
void operator delete[](void* p, std::size_t) noexcept {
  simtest::heap::Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  simtest::heap::Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  simtest::heap::Free(p);
}
