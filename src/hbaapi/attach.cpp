// Process attach and detach (placeholder until the frame lands).
#include "svf/platform.h"

namespace svf {
bool LibraryAttach() { return true; }
void LibraryDetach() {}
}  // namespace svf
