// Files the Win32 back-end writes. Those of fixed names in the current
// directory are opened without following a reparse point (a symbolic link
// or a junction).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "svf/platform.h"

namespace svf::plat {

namespace {

// The Win32 code that stands for a failed fopen, from its errno.
std::uint32_t OpenErrorCode(int error) {
  switch (error) {
    case ENOENT:
      return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrAccessDenied;
    case ENOMEM:
      return kErrNotEnoughMemory;
    case EINVAL:
      return kErrInvalidParameter;
    default:
      return kErrGenFailure;
  }
}

}  // namespace

std::FILE* FileOpenEmptied(const char* path, bool createMissing) {
  if (path == nullptr) return nullptr;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it names,
  // so that the checks below see it. The sharing is fopen's.
  HANDLE h = CreateFileA(
      path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      createMissing ? OPEN_ALWAYS : OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks > 1 || !SetEndOfFile(h)) {
    CloseHandle(h);
    return nullptr;
  }
  // The C runtime takes the handle over; closing the stream closes it.
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_TEXT);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "w");
  if (stream == nullptr) _close(fd);
  return stream;
}

std::uint32_t FileOpenAppending(const char* path, std::FILE** stream) {
  if (stream == nullptr) return kErrInvalidParameter;
  *stream = nullptr;
  if (path == nullptr) return kErrInvalidParameter;
  errno = 0;
  *stream = std::fopen(path, "a");
  return *stream != nullptr ? kErrSuccess : OpenErrorCode(errno);
}

}  // namespace svf::plat
