// hbainfo's operating-system layer on POSIX.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os.h"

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

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

constexpr mode_t kWrittenFileMode = 0644;
// Names of new files that exist already (left by a process that died) are
// passed over; this many are tried.
constexpr int kNewFileTries = 16;

std::string Why(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reports a failure (a write that did
  // not reach the file).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

bool WriteFileReplacing(const std::string& dir, const std::string& name,
                        const std::string& content, std::string* error) {
  Descriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    *error = Why("cannot open the folder " + dir);
    return false;
  }
  static std::atomic<unsigned> serial{0};
  std::string temporary;
  int fd = -1;
  for (int i = 0; i < kNewFileTries && fd < 0; ++i) {
    // A hidden name that does not end in ".prom": the textfile collectors
    // read only "*.prom".
    temporary = "." + name + ".new-" + std::to_string(getpid()) + "-" +
                std::to_string(serial.fetch_add(1));
    fd = openat(folder.get(), temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                kWrittenFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = Why("cannot make a new file in " + dir);
    return false;
  }
  Descriptor file(fd);
  const auto fail = [&](const std::string& what) {
    *error = Why(what);
    unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  };
  // The mode as it is meant, whatever the umask took away.
  if (fchmod(file.get(), kWrittenFileMode) != 0) {
    return fail("cannot set the mode of " + dir + "/" + temporary);
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = write(file.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + dir + "/" + temporary);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(file.get()) != 0 || !file.Close()) {
    return fail("cannot write " + dir + "/" + temporary);
  }
  if (renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) !=
      0) {
    return fail("cannot rename " + dir + "/" + temporary + " to " + name);
  }
  (void)fsync(folder.get());  // the rename itself on disk, where it can be
  return true;
}

bool ServiceSupported() { return false; }

bool PrepareService(std::string*, std::string* error) {
  *error = "there is no Windows service control manager here";
  return false;
}

bool RunAsService(const std::function<int()>&, int*, std::string* error) {
  *error = "there is no Windows service control manager here";
  return false;
}

}  // namespace hbainfo::os
