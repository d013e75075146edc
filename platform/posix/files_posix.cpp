// Files of fixed names of the POSIX back-end: opened without following a
// link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "svf/platform.h"

namespace svf::plat {

std::FILE* FileOpenEmptied(const char* path, bool createMissing) {
  if (path == nullptr) return nullptr;
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, even a
  // dangling one with O_CREAT; O_NONBLOCK keeps a FIFO from blocking the
  // open (it is refused below). Nothing is emptied before the checks.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC |
                    (createMissing ? O_CREAT : 0);
  const int fd = open(path, flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) close(fd);
  return stream;
}

}  // namespace svf::plat
