// The registry of the POSIX back-end belongs to the adapter host, reached
// through the endpoint client (platform/hostlink/); so do the devices
// (platform/hostlink/devices.cpp).
#include "hostlink/client.h"
#include "svf/platform.h"

namespace svf::plat {

std::uint32_t RegistryRead(std::uint32_t root, const char* keyPath,
                           const char* valueName, std::uint32_t* type,
                           void* data, std::uint32_t* size) {
  return hostlink::RegistryRead(root, keyPath, valueName, type, data, size);
}

}  // namespace svf::plat
