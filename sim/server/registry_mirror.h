// The host's registry values written into the operating system's own
// registry, for the Windows build, where the simulated-host library reads
// the real registry: keys created under HKEY_LOCAL_MACHINE are volatile (a
// must under HARDWARE, and nothing outlives the registry's session if the
// host dies), values already present are saved and given back, and keys
// this mirror created are deleted again when nothing else was put in them.
// registry_mirror_win32.cpp does it; registry_mirror_posix.cpp is empty
// (no registry there: the library asks the host over the endpoint).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "svfsim/host.h"

namespace svfsim::detail {

class RegistryMirror {
 public:
  RegistryMirror();
  ~RegistryMirror();  // does not Remove: the owner decides when
  RegistryMirror(const RegistryMirror&) = delete;
  RegistryMirror& operator=(const RegistryMirror&) = delete;

  // Writes every value (under HKEY_LOCAL_MACHINE). On failure undoes what
  // it wrote, sets *error and returns false. Refuses while another
  // simulated host's values are written on the machine (Windows).
  bool Write(const std::vector<Host::RegistryValue>& values,
             std::string* error);
  // Undoes every Write since the last Remove. `replacing`: values of
  // another topology follow at once, so the machine-wide mark is kept.
  void Remove(bool replacing = false);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace svfsim::detail
