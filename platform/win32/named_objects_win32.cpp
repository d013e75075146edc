// Named mutexes, auto-reset events and paging-file mappings of the Win32
// back-end, and the DACL that limits who may open them. Every name is
// used as given, in the session's namespace of kernel objects.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "handles_win32.h"
#include "svf/platform.h"

namespace svf::plat {

using win32::CloseIfOpen;
using win32::FromHandle;
using win32::IsOpen;
using win32::LastErrorOr;
using win32::ToHandle;

namespace {

// Full access for LocalSystem, the Administrators group and the owner.
constexpr const char* kRestrictedDacl =
    "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

}  // namespace

std::uint32_t MutexCreate(const char* name, Handle* mutex) {
  *mutex = FromHandle(CreateMutexA(nullptr, FALSE, name));
  if (*mutex == kInvalidHandle) return LastErrorOr(kErrGenFailure);
  return kErrSuccess;
}

WaitResult MutexWait(Handle mutex, std::uint32_t timeoutMs) {
  return win32::WaitOn(mutex, timeoutMs);
}

bool MutexRelease(Handle mutex) {
  return IsOpen(mutex) && ReleaseMutex(ToHandle(mutex)) != FALSE;
}

void MutexClose(Handle mutex) { CloseIfOpen(mutex); }

std::uint32_t EventCreate(const char* name, Handle* event) {
  *event = FromHandle(CreateEventA(nullptr, FALSE, FALSE, name));
  if (*event == kInvalidHandle) return LastErrorOr(kErrGenFailure);
  return kErrSuccess;
}

bool EventSet(Handle event) {
  return IsOpen(event) && SetEvent(ToHandle(event)) != FALSE;
}

WaitResult EventWait(Handle event, std::uint32_t timeoutMs) {
  return win32::WaitOn(event, timeoutMs);
}

void EventClose(Handle event) { CloseIfOpen(event); }

std::uint32_t MappingCreate(const char* name, std::uint32_t size,
                            Handle* mapping, bool* existed) {
  *existed = false;
  // CreateFileMappingA leaves the last error alone when it creates the
  // object, so clear it first to tell creation from opening.
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                0, static_cast<DWORD>(size), name);
  const DWORD error = GetLastError();
  *mapping = FromHandle(h);
  if (*mapping == kInvalidHandle) {
    return error != ERROR_SUCCESS ? error : kErrGenFailure;
  }
  *existed = error == ERROR_ALREADY_EXISTS;
  if (*existed) {
    // An existing section keeps its own size, whatever this call asked
    // for: one that is smaller is not the object asked for. A view of the
    // size asked for cannot be had of it.
    void* probe = MapViewOfFile(h, FILE_MAP_READ, 0, 0, size);
    MEMORY_BASIC_INFORMATION region{};
    const bool large = probe != nullptr &&
                       VirtualQuery(probe, &region, sizeof region) != 0 &&
                       region.RegionSize >= size;
    if (probe != nullptr) UnmapViewOfFile(probe);
    if (!large) {
      CloseHandle(h);
      *mapping = kInvalidHandle;
      *existed = false;
      return kErrInvalidHandle;
    }
  }
  return kErrSuccess;
}

void* MappingMap(Handle mapping) {
  if (!IsOpen(mapping)) return nullptr;
  return MapViewOfFile(ToHandle(mapping), FILE_MAP_WRITE, 0, 0, 0);
}

void MappingUnmap(void* view) {
  if (view != nullptr) UnmapViewOfFile(view);
}

void MappingClose(Handle mapping) { CloseIfOpen(mapping); }

bool RestrictNamedObject(const char* name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          kRestrictedDacl, SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
            present && dacl != nullptr;
  if (ok) {
    // The call takes a non-const name but does not change it.
    ok = SetNamedSecurityInfoA(const_cast<char*>(name), SE_KERNEL_OBJECT,
                               DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               dacl, nullptr) == ERROR_SUCCESS;
  }
  LocalFree(sd);
  return ok;
}

}  // namespace svf::plat
