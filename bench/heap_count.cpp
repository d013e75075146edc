// Counting replacements of the C library's allocation functions (malloc,
// calloc, realloc and the aligned forms; free). operator new and delete of
// the C++ runtime end in malloc and free, so one count covers both kinds.
// The program links these before the C library, which keeps its own
// allocator behind them (__libc_malloc and its kin). Counters are per
// thread and need no lock.
//
// Besides the number and bytes of allocations the calling thread asks for,
// the counters follow what the C library obtains from the system for it:
// the highest program break seen after an allocation of the thread (the
// main heap grows by moving the break), and the chunks that the C library
// maps on their own (large ones), by the chunk's mapped size.
//
// The library obtains one kind of buffer as whole pages of its own (an
// anonymous private mmap) rather than from the heap: mmap is replaced too,
// and such a mapping counts as one allocation of its length, mapped as
// such. The C library's own mappings (its large chunks, thread stacks) do
// not come through here, nor are shared mappings of files counted.
#include "heap_count.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The C library's own allocator entry points, which the counting
// wrappers below forward to.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

thread_local std::uint64_t tAllocations = 0;
thread_local std::uint64_t tBytes = 0;
thread_local std::uintptr_t tPeakBreak = 0;
thread_local std::uint64_t tMappedBytes = 0;

// The C library's chunk header: the word before the memory holds the
// chunk's size with its flag bits; bit 1 marks a chunk mapped on its own.
constexpr std::size_t kMappedChunk = 2;
constexpr std::size_t kChunkFlags = 7;

void Note(void* p, std::size_t size) {
  if (p == nullptr) return;
  ++tAllocations;
  tBytes += size;
  const std::size_t header = static_cast<const std::size_t*>(p)[-1];
  if ((header & kMappedChunk) != 0) tMappedBytes += header & ~kChunkFlags;
  const auto brk = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (brk > tPeakBreak) tPeakBreak = brk;
}

}  // namespace

namespace svfbench {

HeapCount ThreadHeapCount() { return {tAllocations, tBytes, tMappedBytes}; }

std::uintptr_t ResetPeakBreak() {
  tPeakBreak = reinterpret_cast<std::uintptr_t>(sbrk(0));
  return tPeakBreak;
}

std::uintptr_t PeakBreak() { return tPeakBreak; }

}  // namespace svfbench

extern "C" {

void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  Note(p, size);
  return p;
}

void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  Note(p, count * size);
  return p;
}

void* realloc(void* old, std::size_t size) {
  void* p = __libc_realloc(old, size);
  if (p != nullptr && size != 0) Note(p, size);
  return p;
}

void* memalign(std::size_t alignment, std::size_t size) {
  void* p = __libc_memalign(alignment, size);
  Note(p, size);
  return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

void free(void* p) { __libc_free(p); }

void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
           off_t offset) {
  const long r =
      syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (r < 0 && r > -4096) {
    errno = static_cast<int>(-r);
    return MAP_FAILED;
  }
  void* p = reinterpret_cast<void*>(r);
  if ((flags & MAP_ANONYMOUS) != 0 && (flags & MAP_PRIVATE) != 0) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    ++tAllocations;
    tBytes += length;
    tMappedBytes += (length + page - 1) / page * page;
  }
  return p;
}

}  // extern "C"
