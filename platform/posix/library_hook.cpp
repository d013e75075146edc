// POSIX load and unload hooks of the shared library (the counterpart of
// DllMain). A shared library cannot refuse to load, so the core remembers
// whether attach succeeded and the registration functions act on that.
#include "svf/platform.h"

namespace {
__attribute__((constructor)) void SvfLibraryLoaded() {
  (void)svf::LibraryAttach();
}
__attribute__((destructor)) void SvfLibraryUnloaded() { svf::LibraryDetach(); }
}  // namespace
