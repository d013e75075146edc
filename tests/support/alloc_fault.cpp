#include "alloc_fault.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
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
  std::int64_t held;  // bytes obtained less bytes released, since Arm
  std::int64_t peak;  // the most of held
};
thread_local constinit State gState{false, false, 0, 0, 0, 0};

// The anonymous mappings counted since Arm that are not unmapped yet, so
// that unmapping anything else (a file's view) is not taken for a release.
struct Mapping {
  void* address;
  std::size_t length;
};
constexpr std::size_t kMappingsKept = 16;
thread_local constinit Mapping gMappings[kMappingsKept] = {};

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

void Obtained(std::size_t n) {
  State& s = gState;
  if (!s.armed) return;
  s.held += static_cast<std::int64_t>(n);
  if (s.held > s.peak) s.peak = s.held;
}

void Released(std::size_t n) {
  if (gState.armed) gState.held -= static_cast<std::int64_t>(n);
}

std::size_t BlockSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

void* Take(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) Obtained(BlockSize(p));
  return p;
}

void* Allocate(std::size_t n) {
  void* p = Take(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  Released(BlockSize(p));
  std::free(p);
}

#ifndef _WIN32
void Mapped(void* address, std::size_t length) {
  if (!gState.armed) return;
  Obtained(length);
  for (Mapping& m : gMappings) {
    if (m.address == nullptr) {
      m = Mapping{address, length};
      return;
    }
  }
}

void Unmapped(void* address, std::size_t length) {
  if (!gState.armed) return;
  for (Mapping& m : gMappings) {
    if (m.address == address && m.length == length) {
      m = Mapping{nullptr, 0};
      Released(length);
      return;
    }
  }
}
#endif

}  // namespace

void Arm(std::uint64_t failAt) {
  gState = State{true, false, 0, failAt, 0, 0};
  for (Mapping& m : gMappings) m = Mapping{nullptr, 0};
}

std::uint64_t Disarm() {
  gState.armed = false;
  return gState.count;
}

bool Failed() { return gState.failed; }

std::uint64_t PeakBytes() { return static_cast<std::uint64_t>(gState.peak); }

SpareRoom::SpareRoom(std::size_t size) : size_(size) {
#ifdef _WIN32
  data_ = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#endif
}

SpareRoom::~SpareRoom() {
  if (data_ == nullptr) return;
#ifdef _WIN32
  VirtualFree(data_, 0, MEM_RELEASE);
#else
  munmap(data_, size_);
#endif
}

}  // namespace svftest::alloc

using svftest::alloc::Allocate;
using svftest::alloc::Free;
using svftest::alloc::Hit;
using svftest::alloc::Take;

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
  return Take(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (Hit()) return nullptr;
  return Take(n);
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

#ifndef _WIN32
// The library obtains its largest buffers as whole pages of their own (an
// anonymous private mapping): each such mapping is an allocation of the
// calling thread as well, counted and failed like the others, and held
// until it is unmapped. Mappings of files are not allocations; the C
// library's own mappings (its large chunks, thread stacks) never come
// through here.
extern "C" void* mmap(void* address, std::size_t length, int protection,
                      int flags, int fd, off_t offset) {
  const bool anonymous =
      (flags & MAP_ANONYMOUS) != 0 && (flags & MAP_PRIVATE) != 0;
  if (anonymous && Hit()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  const long r =
      syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (r < 0 && r > -4096) {
    errno = static_cast<int>(-r);
    return MAP_FAILED;
  }
  if (anonymous) svftest::alloc::Mapped(reinterpret_cast<void*>(r), length);
  return reinterpret_cast<void*>(r);
}

extern "C" int munmap(void* address, std::size_t length) {
  const long r = syscall(SYS_munmap, address, length);
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  svftest::alloc::Unmapped(address, length);
  return 0;
}
#endif
