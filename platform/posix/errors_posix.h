// The one translation of POSIX errno values into the Win32 error codes that
// the platform contract reports (svf/platform.h).
#pragma once

#include <cerrno>
#include <cstdint>

#include "svf/platform.h"

namespace svf::plat {

inline std::uint32_t FromErrno(int e) {
  switch (e) {
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrAccessDenied;
    case ENOMEM:
    case ENOSPC:
    case EFBIG:
      return kErrNotEnoughMemory;
    default:
      return kErrGenFailure;
  }
}

}  // namespace svf::plat
