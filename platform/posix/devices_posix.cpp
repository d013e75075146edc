// Registry and devices of the POSIX back-end: both belong to the adapter
// host, reached through the endpoint client (platform/hostlink/).
#include "hostlink/client.h"
#include "svf/platform.h"

namespace svf::plat {

std::uint32_t RegistryRead(std::uint32_t root, const char* keyPath,
                           const char* valueName, std::uint32_t* type,
                           void* data, std::uint32_t* size) {
  return hostlink::RegistryRead(root, keyPath, valueName, type, data, size);
}

std::uint32_t DeviceOpen(const char* path, std::uint32_t access,
                         Handle* device) {
  return hostlink::DeviceOpen(path, access, device);
}

std::uint32_t DeviceControl(Handle device, std::uint32_t code,
                            const void* in, std::uint32_t inLength,
                            void* out, std::uint32_t outLength,
                            std::uint32_t* bytesReturned) {
  return hostlink::DeviceControl(device, code, in, inLength, out, outLength,
                                 bytesReturned);
}

void DeviceClose(Handle device) { hostlink::DeviceClose(device); }

}  // namespace svf::plat
