// Device access of the production DLL: the SCSI port, disk, tape and
// changer devices through CreateFileA and DeviceIoControl.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "handles_win32.h"
#include "svf/platform.h"

namespace svf::plat {

std::uint32_t DeviceOpen(const char* path, std::uint32_t access,
                         std::uint32_t share, Handle* device) {
  *device = kInvalidHandle;
  HANDLE h = CreateFileA(path, access, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastErrorOr(kErrGenFailure);
  *device = win32::FromHandle(h);
  return kErrSuccess;
}

std::uint32_t DeviceControl(Handle device, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out,
                            std::uint32_t outLength,
                            std::uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (!win32::IsOpen(device)) return kErrInvalidHandle;
  // The bound of every back-end, although the system would carry more.
  if (inLength > kMaxDeviceControl || outLength > kMaxDeviceControl) {
    return kErrInvalidParameter;
  }
  DWORD bytes = 0;
  // The input is not written to, whatever the call's non-const parameter
  // says; in and out may be one buffer.
  if (!DeviceIoControl(win32::ToHandle(device), code, const_cast<void*>(in),
                       inLength, out, outLength, &bytes, nullptr)) {
    return win32::LastErrorOr(kErrGenFailure);
  }
  if (bytesReturned != nullptr) {
    *bytesReturned = bytes <= outLength ? bytes : outLength;
  }
  return kErrSuccess;
}

// The driver answers in the one buffer it was given: the part beyond split
// is copied out of it.
std::uint32_t DeviceControlSplit(Handle device, std::uint32_t code,
                                 const void* in, std::uint32_t inLength,
                                 void* out, std::uint32_t outLength,
                                 std::uint32_t split, void* tail,
                                 std::uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (split > outLength || (tail == nullptr && split != outLength)) {
    return kErrInvalidParameter;
  }
  std::uint32_t bytes = 0;
  const std::uint32_t error =
      DeviceControl(device, code, in, inLength, out, outLength, &bytes);
  if (error != kErrSuccess) return error;
  if (bytes > split) {
    std::memcpy(tail, static_cast<const std::uint8_t*>(out) + split,
                bytes - split);
  }
  if (bytesReturned != nullptr) *bytesReturned = bytes;
  return kErrSuccess;
}

void DeviceClose(Handle device) { win32::CloseIfOpen(device); }

// The devices are the system's own, reached without a host connection.
std::uint32_t DeviceGeneration(Handle /*device*/) { return 0; }

}  // namespace svf::plat
