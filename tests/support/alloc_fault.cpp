#include "alloc_fault.h"

#include <cstdlib>
#include <new>

namespace svftest::alloc {

namespace {

// Plain data, so that it needs no construction before the first allocation.
struct State {
  bool armed;
  bool failed;
  std::uint64_t count;
  std::uint64_t failAt;
};
thread_local constinit State gState{false, false, 0, 0};

// Whether this allocation is the one to fail.
bool Hit() {
  State& s = gState;
  if (!s.armed) return false;
  ++s.count;
  if (s.failAt != 0 && s.count == s.failAt) {
    s.failed = true;
    return true;
  }
  return false;
}

void* Allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void Arm(std::uint64_t failAt) { gState = State{true, false, 0, failAt}; }

std::uint64_t Disarm() {
  gState.armed = false;
  return gState.count;
}

bool Failed() { return gState.failed; }

}  // namespace svftest::alloc

using svftest::alloc::Allocate;
using svftest::alloc::Hit;

void* operator new(std::size_t n) {
  if (Hit()) throw std::bad_alloc();
  return Allocate(n);
}
void* operator new[](std::size_t n) {
  if (Hit()) throw std::bad_alloc();
  return Allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (Hit()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (Hit()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
