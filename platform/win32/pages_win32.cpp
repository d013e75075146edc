// Whole pages of private memory on Windows: reserved and committed at
// once, zero when made, released whole.
#include <windows.h>

#include "svf/platform.h"

namespace svf::plat {

void* PagesObtain(std::size_t size) {
  if (size == 0) return nullptr;
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void PagesRelease(void* pages, std::size_t /*size*/) {
  // MEM_RELEASE frees the whole reservation and takes no size.
  if (pages != nullptr) (void)VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace svf::plat
