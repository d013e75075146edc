// Named mutexes, auto-reset events and paging-file mappings of the Win32
// back-end, created with the DACL that limits who may open them, and the
// owner check of one that existed. Every name is used as given, in the
// session's namespace of kernel objects.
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

// The security attributes every named object is created with, so that it
// is restricted from its first moment.
class RestrictedAttributes {
 public:
  RestrictedAttributes() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(
            kRestrictedDacl, SDDL_REVISION_1, &descriptor_, nullptr)) {
      attributes_.lpSecurityDescriptor = descriptor_;
    }
  }
  ~RestrictedAttributes() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  RestrictedAttributes(const RestrictedAttributes&) = delete;
  RestrictedAttributes& operator=(const RestrictedAttributes&) = delete;
  // Null when the descriptor could not be made: then nothing is created.
  SECURITY_ATTRIBUTES* get() {
    return descriptor_ != nullptr ? &attributes_ : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// Whether sid is this process's user, or the owner its token gives to the
// objects it creates (the user, or the Administrators group, or on Wine
// a group of the user's).
bool IsOwnAccount(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TOKEN_USER or TOKEN_OWNER and the SID that follows it.
  alignas(TOKEN_USER) unsigned char
      room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  bool same = GetTokenInformation(token, TokenUser, room, sizeof room, &size) &&
              EqualSid(reinterpret_cast<TOKEN_USER*>(room)->User.Sid, sid);
  same = same ||
         (GetTokenInformation(token, TokenOwner, room, sizeof room, &size) &&
          EqualSid(reinterpret_cast<TOKEN_OWNER*>(room)->Owner, sid));
  CloseHandle(token);
  return same;
}

// An object that existed before this process created it was made by
// someone else, with a DACL of their choice: it is used only when its
// owner is LocalSystem, the Administrators group or this process's own
// account. One without an owner (made with no security descriptor at all,
// which Wine allows) is refused too. kErrSuccess, kErrAccessDenied, or the
// code of a failed query.
std::uint32_t CheckOwner(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD e =
      GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                      nullptr, nullptr, nullptr, &descriptor);
  if (e != ERROR_SUCCESS) return e;
  const bool trusted =
      owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                           IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                           IsOwnAccount(owner));
  LocalFree(descriptor);
  return trusted ? kErrSuccess : kErrAccessDenied;
}

// The end of every creation: the handle, or the failure's code; an object
// that existed (the last error of the creation, taken by the caller) must
// have a trusted owner, else it is closed and refused.
std::uint32_t Created(HANDLE h, DWORD lastError, Handle* out, bool* existed) {
  *out = FromHandle(h);
  if (*out == kInvalidHandle) {
    return lastError != ERROR_SUCCESS ? lastError : kErrGenFailure;
  }
  if (lastError == ERROR_ALREADY_EXISTS) {
    const std::uint32_t e = CheckOwner(h);
    if (e != kErrSuccess) {
      CloseHandle(h);
      *out = kInvalidHandle;
      return e;
    }
  }
  if (existed != nullptr) *existed = lastError == ERROR_ALREADY_EXISTS;
  return kErrSuccess;
}

}  // namespace

std::uint32_t MutexCreate(const char* name, Handle* mutex) {
  *mutex = kInvalidHandle;
  RestrictedAttributes restricted;
  if (restricted.get() == nullptr) return LastErrorOr(kErrGenFailure);
  // The Create*A calls leave the last error alone when they create the
  // object, so it is cleared first to tell creation from opening.
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateMutexA(restricted.get(), FALSE, name);
  return Created(h, GetLastError(), mutex, nullptr);
}

WaitResult MutexWait(Handle mutex, std::uint32_t timeoutMs) {
  return win32::WaitOn(mutex, timeoutMs);
}

bool MutexRelease(Handle mutex) {
  return IsOpen(mutex) && ReleaseMutex(ToHandle(mutex)) != FALSE;
}

void MutexClose(Handle mutex) { CloseIfOpen(mutex); }

std::uint32_t EventCreate(const char* name, Handle* event) {
  *event = kInvalidHandle;
  RestrictedAttributes restricted;
  if (restricted.get() == nullptr) return LastErrorOr(kErrGenFailure);
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateEventA(restricted.get(), FALSE, FALSE, name);
  return Created(h, GetLastError(), event, nullptr);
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
  *mapping = kInvalidHandle;
  RestrictedAttributes restricted;
  if (restricted.get() == nullptr) return LastErrorOr(kErrGenFailure);
  SetLastError(ERROR_SUCCESS);
  HANDLE h =
      CreateFileMappingA(INVALID_HANDLE_VALUE, restricted.get(), PAGE_READWRITE,
                         0, static_cast<DWORD>(size), name);
  const std::uint32_t e = Created(h, GetLastError(), mapping, existed);
  if (e != kErrSuccess) return e;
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

}  // namespace svf::plat
