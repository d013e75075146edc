// hbainfo's operating-system layer on POSIX.
#include <dlfcn.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os.h"
#include "svf/hostlink.h"
#include "svf/hostlink_wire.h"

namespace hbainfo::os {

namespace {

// The library's own default (README, "Environment").
constexpr const char* kDefaultSocketPath = "/run/svfhba/host.sock";
// The loaders' configuration and the library's name in it.
constexpr const char* kLoaderConfig = "/etc/hba.conf";
constexpr const char* kLibraryName = "SVFCHB";

class PosixLibrary : public SharedLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  void* Symbol(const char* name) override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

std::string ProgramDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  *slash = '\0';
  return path[0] == '\0' ? "/" : path;
}

}  // namespace

std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::string& path,
                                                 std::string* error) {
  // A path without a slash would make dlopen search the system's folders.
  const std::string name =
      path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "dlopen failed";
    return nullptr;
  }
  return std::make_unique<PosixLibrary>(handle);
}

const char* LibraryFileName() { return "libsvfcapi2.so.2"; }

std::string RegisteredLibrary(std::string* where) {
  *where = std::string("the ") + kLibraryName + " line of " + kLoaderConfig;
  std::ifstream config(kLoaderConfig);
  std::string line;
  while (std::getline(config, line)) {
    // "NAME PATH", blanks or tabs between; '#' starts a comment.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string name, path;
    if (words >> name >> path && name == kLibraryName) return path;
  }
  return "";
}

std::vector<std::string> DefaultLibraryPaths() {
  const std::string dir = ProgramDirectory();
  const std::string buildTree =
      std::filesystem::path(dir + "/../lib/" + LibraryFileName())
          .lexically_normal()
          .string();
  std::vector<std::string> paths = {dir + "/" + LibraryFileName(), buildTree};
#ifdef HBAINFO_INSTALLED_LIBRARY
  paths.push_back(HBAINFO_INSTALLED_LIBRARY);
#endif
  return paths;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string GetEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool SetEnvironment(const char* name, const std::string& value) {
  return setenv(name, value.c_str(), 1) == 0;
}

std::string DefaultHostEndpoint() { return kDefaultSocketPath; }

namespace {
volatile std::sig_atomic_t gStopSignalled = 0;
extern "C" void OnStopSignal(int) { gStopSignalled = 1; }
}  // namespace

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopSignalled() { return gStopSignalled != 0; }

bool HostReachable(const std::string& endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (endpoint.empty() || endpoint.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0;
  close(fd);
  return ok;
}

namespace {

// Milliseconds of a clock that only goes forward.
std::int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for `events` on fd until the deadline; false when it passed.
bool WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool HostAnswers(const std::string& endpoint, std::uint32_t waitMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (endpoint.empty() || endpoint.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const std::int64_t deadline = NowMs() + waitMs;
  bool answered = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) == 0 ||
      (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline))) {
    // op 5 with token 0: its length word, the op and the token's two words.
    std::uint8_t request[16];
    svf::hostlink::PutU32(request, 12);
    svf::hostlink::PutU32(request + 4, svf::hostlink::kOpJoin);
    svf::hostlink::PutU32(request + 8, 0);
    svf::hostlink::PutU32(request + 12, 0);
    std::uint8_t reply[4];
    answered = send(fd, request, sizeof request, MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(sizeof request) &&
               WaitFor(fd, POLLIN, deadline) &&
               recv(fd, reply, sizeof reply, 0) > 0;
  }
  close(fd);
  return answered;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace hbainfo::os
