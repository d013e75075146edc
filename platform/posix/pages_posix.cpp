// Whole pages of private memory on POSIX: an anonymous private mapping,
// zero when made, given back to the system when unmapped.
#include <sys/mman.h>

#include "svf/platform.h"

namespace svf::plat {

void* PagesObtain(std::size_t size) {
  if (size == 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void PagesRelease(void* pages, std::size_t size) {
  if (pages != nullptr) (void)munmap(pages, size);
}

}  // namespace svf::plat
