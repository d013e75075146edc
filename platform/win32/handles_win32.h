// Win32 back-end only: conversions between the platform layer's opaque
// Handle and the Win32 HANDLE, and the translation of wait results. Every
// file of platform/win32/ that hands out or takes handles uses these, so a
// handle means the same thing in each of them.
#pragma once

#include <windows.h>

#include "svf/platform.h"

namespace svf::plat::win32 {

inline Handle FromHandle(HANDLE h) {
  // CreateFileA fails with INVALID_HANDLE_VALUE, the Create*A calls of the
  // named objects with NULL; both become kInvalidHandle.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return kInvalidHandle;
  return reinterpret_cast<Handle>(h);
}

inline HANDLE ToHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

inline bool IsOpen(Handle h) { return h != kInvalidHandle && h != 0; }

inline void CloseIfOpen(Handle h) {
  if (IsOpen(h)) CloseHandle(ToHandle(h));
}

// GetLastError, never kErrSuccess: a failed call that left no code behind
// still reads as a failure.
inline std::uint32_t LastErrorOr(std::uint32_t fallback) {
  const DWORD e = GetLastError();
  return e != ERROR_SUCCESS ? static_cast<std::uint32_t>(e) : fallback;
}

static_assert(kInfinite == INFINITE, "time-outs pass through unchanged");

inline WaitResult WaitOn(Handle h, std::uint32_t timeoutMs) {
  if (!IsOpen(h)) return WaitResult::kFailed;
  switch (WaitForSingleObject(ToHandle(h), static_cast<DWORD>(timeoutMs))) {
    case WAIT_OBJECT_0:
      return WaitResult::kAcquired;
    case WAIT_ABANDONED:
      return WaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

}  // namespace svf::plat::win32
