// The data area shared by every process that loads the library: a section
// of the module marked shared in its image, so the loader maps one and the
// same memory into every process that loads the module. Its initial
// contents (all bytes 0xFF) come from the file when the first process
// loads it.
#include <array>
#include <cstdint>

#include "svf/platform.h"

namespace svf::plat {

namespace {

using Area = std::array<std::uint8_t, kSharedAreaSize>;

constexpr Area AllOnes() {
  Area a{};
  for (auto& b : a) b = 0xFF;
  return a;
}

// Must stay initialised to non-zero bytes: a zero-filled variable would
// go to an uninitialised section instead of ".shared".
alignas(64) __attribute__((section(".shared"),
                           shared)) constinit Area gSharedArea = AllOnes();

}  // namespace

void* SharedArea() { return gSharedArea.data(); }

}  // namespace svf::plat
