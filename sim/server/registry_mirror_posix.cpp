// No registry on POSIX: the library reads the host's values over the
// endpoint (op 1), so the mirror has nothing to write.
#include "registry_mirror.h"
#include "svfsim/server.h"

namespace svfsim::detail {

struct RegistryMirror::State {};

RegistryMirror::RegistryMirror() = default;
RegistryMirror::~RegistryMirror() = default;

bool RegistryMirror::Write(const std::vector<Host::RegistryValue>&,
                           std::string*) {
  return true;
}

void RegistryMirror::Remove(bool) {}

}  // namespace svfsim::detail

namespace svfsim {
bool RegistryMirrorDefault() { return false; }
}  // namespace svfsim
