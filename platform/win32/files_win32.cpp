// Files the Win32 back-end writes. Those of fixed names in the current
// directory are opened without following a reparse point (a symbolic link
// or a junction), and kept only when the handle leads to the file of that
// name in that directory: under Wine a Unix symbolic link is no reparse
// point, and opening it opens the file it names.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "svf/platform.h"

namespace svf::plat {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using FileHolder = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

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

// The path in UTF-16, as the A functions read it (the ANSI code page, or
// the OEM one when the process chose it for file names). May throw for
// want of memory.
bool Widen(const char* path, std::wstring* out) {
  const UINT page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  const int n = MultiByteToWideChar(page, 0, path, -1, nullptr, 0);
  if (n <= 0) return false;
  out->assign(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(page, 0, path, -1, out->data(), n) != n) {
    return false;
  }
  out->resize(static_cast<std::size_t>(n - 1));
  return true;
}

// The handle's final path ("\\?\C:\dir\name"), links and junctions
// resolved. May throw for want of memory.
bool FinalPath(HANDLE h, std::wstring* out) {
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD room = GetFinalPathNameByHandleW(h, nullptr, 0, kFlags);
  for (int attempt = 0; attempt < 2 && room != 0; ++attempt) {
    out->assign(room, L'\0');
    const DWORD got = GetFinalPathNameByHandleW(h, out->data(), room, kFlags);
    if (got != 0 && got < room) {
      out->resize(got);
      return true;
    }
    room = got;  // renamed meanwhile into a longer path: once more
  }
  return false;
}

// Whether the open file is the file that path names in its directory: its
// final path is the directory's final path followed by the name. A link
// or a junction among the directories (a mapped drive, a folder moved
// elsewhere) is resolved on both sides alike; only a final part that
// leads elsewhere makes them differ. May throw for want of memory.
bool IsTheFileOfItsName(HANDLE file, const std::wstring& path) {
  const DWORD room = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (room == 0) return false;
  std::wstring full(room, L'\0');
  wchar_t* name = nullptr;
  const DWORD got = GetFullPathNameW(path.c_str(), room, full.data(), &name);
  if (got == 0 || got >= room || name == nullptr || *name == L'\0') {
    return false;
  }
  const std::wstring leaf(name);
  full.resize(static_cast<std::size_t>(name - full.data()));  // "C:\dir\"
  FileHolder directory(CreateFileW(
      full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::wstring expected;
  if (directory.get() == INVALID_HANDLE_VALUE ||
      !FinalPath(directory.get(), &expected)) {
    return false;
  }
  if (expected.empty() || expected.back() != L'\\') expected += L'\\';
  expected += leaf;
  std::wstring actual;
  if (!FinalPath(file, &actual)) return false;
  return CompareStringOrdinal(
             actual.c_str(), static_cast<int>(actual.size()), expected.c_str(),
             static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it names, so
// that the checks see it. The sharing is fopen's.
HANDLE OpenForWriting(const std::wstring& path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// May throw for want of memory (the caller's holder closes the handle).
std::FILE* OpenEmptied(const char* path, bool createMissing) {
  std::wstring wide;
  if (!Widen(path, &wide)) return nullptr;
  FileHolder file(OpenForWriting(wide, OPEN_EXISTING));
  if (file.get() == INVALID_HANDLE_VALUE && createMissing &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    // CREATE_NEW, not OPEN_ALWAYS: under Wine, OPEN_ALWAYS on a dangling
    // Unix link creates the file the link names; CREATE_NEW refuses every
    // name that is taken, a link included. A file made meanwhile by
    // another process is opened as it is.
    file.reset(OpenForWriting(wide, CREATE_NEW));
    if (file.get() == INVALID_HANDLE_VALUE &&
        GetLastError() == ERROR_FILE_EXISTS) {
      file.reset(OpenForWriting(wide, OPEN_EXISTING));
    }
  }
  if (file.get() == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks > 1 || !IsTheFileOfItsName(file.get(), wide) ||
      !SetEndOfFile(file.get())) {
    return nullptr;
  }
  // The C runtime takes the handle over; closing the stream closes it.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()),
                                 _O_WRONLY | _O_TEXT);
  if (fd < 0) return nullptr;
  file.release();
  std::FILE* stream = _fdopen(fd, "w");
  if (stream == nullptr) _close(fd);
  return stream;
}

}  // namespace

std::FILE* FileOpenEmptied(const char* path, bool createMissing) {
  if (path == nullptr) return nullptr;
  try {
    return OpenEmptied(path, createMissing);
  } catch (...) {
    return nullptr;  // no memory for the paths
  }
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
