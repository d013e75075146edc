// Files of the POSIX back-end whose names someone else may choose or
// reach: the attach log and the ApiTrace files under fixed names in the
// current directory, and a handle's trace file named by the "DebugFile"
// setting. Each is opened without following a final link, checked through
// the descriptor before anything is written, created for its owner alone
// (0600), and never written when it belongs to another account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "errors_posix.h"
#include "svf/platform.h"

namespace svf::plat {

namespace {

constexpr mode_t kCreatedFileMode = 0600;

// O_NOFOLLOW refuses a symbolic link as the last part of the path, even a
// dangling one with O_CREAT; O_NONBLOCK keeps a FIFO from blocking the
// open (it is refused by the check).
constexpr int kOpenFlags =
    O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Opens path with kOpenFlags and extra, and keeps the descriptor only when
// it is a regular file of this account (and, with singleName, of one name:
// no further hard links), in blocking mode again. Returns the descriptor,
// or -1 with *error set; nothing is written either way.
int OpenOwnFile(const char* path, int extra, bool singleName,
                std::uint32_t* error) {
  const int fd = open(path, kOpenFlags | extra, kCreatedFileMode);
  if (fd < 0) {
    const int e = errno;
    // A link as the file's name is refused, not followed; a missing
    // directory is a missing path.
    *error = e == ELOOP    ? kErrAccessDenied
             : e == ENOENT ? kErrPathNotFound
                           : FromErrno(e);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (singleName && st.st_nlink != 1)) {
    close(fd);
    *error = kErrAccessDenied;
    return -1;
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    *error = FromErrno(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::FILE* FileOpenEmptied(const char* path, bool createMissing) {
  if (path == nullptr) return nullptr;
  std::uint32_t error = kErrSuccess;
  const int fd = OpenOwnFile(path, createMissing ? O_CREAT : 0, true, &error);
  if (fd < 0) return nullptr;
  // Emptied only once the checks have passed.
  if (ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) close(fd);
  return stream;
}

std::uint32_t FileOpenAppending(const char* path, std::FILE** stream) {
  if (stream == nullptr) return kErrInvalidParameter;
  *stream = nullptr;
  if (path == nullptr) return kErrInvalidParameter;
  std::uint32_t error = kErrSuccess;
  const int fd = OpenOwnFile(path, O_CREAT | O_APPEND, false, &error);
  if (fd < 0) return error;
  *stream = fdopen(fd, "a");
  if (*stream == nullptr) {
    error = FromErrno(errno);
    close(fd);
    return error;
  }
  return kErrSuccess;
}

}  // namespace svf::plat
