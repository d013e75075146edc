// Identity and start times, output sinks, the library file and COM of the
// POSIX back-end.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svf/platform.h"
#include "errors_posix.h"

namespace svf::plat {

namespace {

// The environment variable naming the debugger-output sink, and the value
// that means the standard error stream.
constexpr const char* kDebugOutputEnv = "SVFHBA_DEBUG_OUTPUT";
constexpr const char* kDebugToStderr = "stderr";

// An object of this library, whose address dladdr resolves to the library
// file (or to the program, when the back-end is linked into one).
const char kAnchor = 0;

// /proc/<pid>/stat: the room it is read into, and the fields counted in it
// (from 1): the state, which follows the command name, and the start time.
constexpr std::size_t kStatRoom = 1024;
constexpr int kStateField = 3;
constexpr int kStartTimeField = 22;

void WriteAll(int fd, const char* text, std::size_t n) {
  while (n != 0) {
    const ssize_t w = write(fd, text, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The process identifier, and each thread's own, 0 until first asked for;
// a fork's child (whose one thread is the one that forked) forgets its
// parent's.
std::atomic<std::uint32_t> gProcessId{0};
thread_local std::uint32_t tThreadId = 0;

void ForgetIdentifiers() {
  gProcessId.store(0, std::memory_order_relaxed);
  tThreadId = 0;
}

[[maybe_unused]] const int gForkWatch =
    pthread_atfork(nullptr, nullptr, ForgetIdentifiers);

}  // namespace

std::uint32_t CurrentProcessId() {
  std::uint32_t id = gProcessId.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<std::uint32_t>(getpid());
    gProcessId.store(id, std::memory_order_relaxed);
  }
  return id;
}

bool ProcessExists(std::uint32_t processId) {
  if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX)) {
    return false;
  }
  // Signal 0 asks only whether the process is there.
  if (kill(static_cast<pid_t>(processId), 0) == 0) return true;
  return errno != ESRCH;
}

bool ProcessStartTime(std::uint32_t processId, std::uint64_t* startTime) {
  if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX) ||
      startTime == nullptr) {
    return false;
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat",
                static_cast<unsigned>(processId));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "pid (comm) state ppid ...": the command name may hold blanks and
  // parentheses of its own, so the fields are counted from the last ')'.
  // It is at most 16 bytes, so the whole line fits.
  char text[kStatRoom];
  std::size_t n = 0;
  while (n < sizeof text - 1) {
    const ssize_t r = read(fd, text + n, sizeof text - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  close(fd);
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return false;
  ++p;
  // Fields 3 (the state) to kStartTimeField, each after one blank.
  for (int field = kStateField; field < kStartTimeField; ++field) {
    if (*p != ' ') return false;
    p = std::strchr(p + 1, ' ');
    if (p == nullptr) return false;
  }
  if (*p != ' ' || p[1] < '0' || p[1] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(p + 1, &end, 10);
  if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) {
    return false;
  }
  *startTime = value;
  return true;
}

std::uint32_t CurrentThreadId() {
  if (tThreadId == 0) tThreadId = static_cast<std::uint32_t>(gettid());
  return tThreadId;
}

bool DebugOutputWanted() {
  const char* sink = std::getenv(kDebugOutputEnv);
  return sink != nullptr && *sink != '\0';
}

void DebugOutput(const char* text) {
  if (text == nullptr) return;
  const char* sink = std::getenv(kDebugOutputEnv);
  if (sink == nullptr || *sink == '\0') return;  // no debugger attached
  const std::size_t n = std::strlen(text);
  if (std::strcmp(sink, kDebugToStderr) == 0) {
    WriteAll(STDERR_FILENO, text, n);
    return;
  }
  // Opened for each text, so that every process and every thread appends
  // whole texts to whatever file the variable names at that moment.
  const int fd = open(sink, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  WriteAll(fd, text, n);
  close(fd);
}

std::uint32_t LibraryDirectory(char* buffer, std::uint32_t size) {
  // The file that holds this code: the shared library, or the program
  // itself (whose link map entry has an empty name).
  Dl_info info{};
  link_map* map = nullptr;
  const char* file = "/proc/self/exe";
  if (dladdr1(&kAnchor, &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    file = map->l_name;
  }
  char real[PATH_MAX];
  if (realpath(file, real) == nullptr) return 0;
  char* slash = std::strrchr(real, '/');
  if (slash == nullptr) return 0;
  // The root directory keeps its one separator.
  slash[slash == real ? 1 : 0] = '\0';
  const std::size_t n = std::strlen(real);
  if (buffer == nullptr || n + 1 > size) {
    return static_cast<std::uint32_t>(n + 1);
  }
  std::memcpy(buffer, real, n + 1);
  return static_cast<std::uint32_t>(n);
}

char PathSeparator() { return '/'; }

const char* LibraryFileName() { return "libsvfcapi2.so.2"; }

// The shared library is linked with -z nodelete: the system keeps it
// mapped until the process ends, whoever closes it.
bool PinLibrary() { return true; }

std::uint32_t FileLastWriteTime(const char* path, CalendarTime* time) {
  if (path == nullptr || time == nullptr) return kErrInvalidParameter;
  struct stat st {};
  if (stat(path, &st) != 0) return FromErrno(errno);
  tm utc{};
  if (gmtime_r(&st.st_mtim.tv_sec, &utc) == nullptr) return kErrGenFailure;
  time->year = static_cast<std::uint16_t>(utc.tm_year + 1900);
  time->month = static_cast<std::uint16_t>(utc.tm_mon + 1);
  time->dayOfWeek = static_cast<std::uint16_t>(utc.tm_wday);
  time->day = static_cast<std::uint16_t>(utc.tm_mday);
  time->hour = static_cast<std::uint16_t>(utc.tm_hour);
  time->minute = static_cast<std::uint16_t>(utc.tm_min);
  time->second = static_cast<std::uint16_t>(utc.tm_sec);
  time->milliseconds = static_cast<std::uint16_t>(st.st_mtim.tv_nsec / 1000000);
  return kErrSuccess;
}

// COM exists only on Windows; here its start and stop succeed (S_OK).
std::int32_t ComInitialize() { return 0; }
std::int32_t ComInitializeSecurity() { return 0; }
void ComUninitialize() {}

}  // namespace svf::plat
