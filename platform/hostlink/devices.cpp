// Device access over the adapter-host endpoint: the devices of the POSIX
// back-end and of the simulated-host Windows DLL, which reach every device
// path (\\.\scsi2:, \\.\PhysicalDrive5 ...) through the endpoint client
// instead of the operating system.
#include "hostlink/client.h"
#include "svf/platform.h"

namespace svf::plat {

std::uint32_t DeviceOpen(const char* path, std::uint32_t access,
                         std::uint32_t /*share: not carried by the endpoint*/,
                         Handle* device) {
  return hostlink::DeviceOpen(path, access, device);
}

std::uint32_t DeviceControl(Handle device, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out,
                            std::uint32_t outLength,
                            std::uint32_t* bytesReturned) {
  return hostlink::DeviceControl(device, code, in, inLength, out, outLength,
                                 bytesReturned);
}

std::uint32_t DeviceControlSplit(Handle device, std::uint32_t code,
                                 const void* in, std::uint32_t inLength,
                                 void* out, std::uint32_t outLength,
                                 std::uint32_t split, void* tail,
                                 std::uint32_t* bytesReturned) {
  return hostlink::DeviceControlSplit(device, code, in, inLength, out,
                                      outLength, split, tail, bytesReturned);
}

void DeviceClose(Handle device) { hostlink::DeviceClose(device); }

std::uint32_t DeviceGeneration(Handle device) {
  return hostlink::DeviceGeneration(device);
}

}  // namespace svf::plat
