#include "alloc_fault.h"

#include <cstdlib>
#include <new>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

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
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

#ifndef _WIN32
// The library obtains its largest buffers as whole pages of their own (an
// anonymous private mapping): each such mapping is an allocation of the
// calling thread as well, counted and failed like the others. Mappings of
// files are not allocations; the C library's own mappings (its large
// chunks, thread stacks) never come through here.
extern "C" void* mmap(void* address, std::size_t length, int protection,
                      int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0 && (flags & MAP_PRIVATE) != 0 && Hit()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  const long r =
      syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (r < 0 && r > -4096) {
    errno = static_cast<int>(-r);
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(r);
}
#endif
