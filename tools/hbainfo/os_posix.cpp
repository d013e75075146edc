// hbainfo's operating-system layer on POSIX.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <streambuf>
#include <sstream>
#include <string>

#include "loader_registry.h"
#include "os.h"
#include "hostlink/hostlink.h"
#include "hostlink/hostlink_wire.h"

namespace hbainfo::os {

namespace {

// The library's own default (README, "Environment").
constexpr const char* kDefaultSocketPath = "/run/svfhba/host.sock";
// The loaders' configuration and the library's name in it.
constexpr const char* kLoaderConfig = "/etc/hba.conf";
constexpr const char* kLibraryName = "SVFCHB";

// Wraps a handle from dlopen. The class never calls dlclose, so destroying the object does not
// unload the library, and pointers obtained through Symbol stay usable afterwards.
class PosixLibrary : public SharedLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  void* Symbol(const char* name) override { return dlsym(handle_, name); }
  std::string Path() override {
    link_map* map = nullptr;
    // The dynamic linker's own record names the file it loaded, which matters when a bare name was
    // found by searching the system's folders. An empty string means the path could not be
    // learned.
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        map->l_name == nullptr) {
      return "";
    }
    return map->l_name;
  }

 private:
  void* handle_;
};

std::string ProgramDirectory() {
  char path[PATH_MAX];
  // readlink does not write a terminator, so one byte of the buffer is held back for the one added
  // below.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  *slash = '\0';
  // Cutting at the last slash turns "/usr/bin/hbainfo" into "/usr/bin". A program directly in the
  // root leaves an empty string, which has to become "/".
  return path[0] == '\0' ? "/" : path;
}

}  // namespace

std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::string& path,
                                                 std::string* error,
                                                 bool systemSearch) {
  // A path without a slash makes dlopen search the system's folders: only
  // when that is asked for.
  const std::string name =
      path.find('/') == std::string::npos && !systemSearch ? "./" + path : path;
  // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first call.
  // RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries loaded
  // later.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "dlopen failed";
    return nullptr;
  }
  return std::make_unique<PosixLibrary>(handle);
}

const char* LibraryFileName() { return "libsvfcapi2.so.2"; }

// Sets *where before looking, so the caller has a place to name even when the result is empty. An
// empty result covers an unreadable configuration, no line of this name and a line without a path
// alike.
std::string RegisteredLibrary(std::string* where) {
  *where = std::string("the ") + kLibraryName + " line of " + kLoaderConfig;
  std::vector<LibraryRegistration> list;
  std::string place, error;
  bool present = false;
  if (!RegisteredLibraries(&list, &place, &present, &error)) return "";
  // The loader takes the first line of a name and skips the others.
  for (const LibraryRegistration& r : list) {
    if (r.name != kLibraryName) continue;
    // The first line of the name decides even when its path is empty; going on to a later line
    // would report a library the loader would not take.
    if (r.path.empty()) return "";
    *where = r.where + ", \"" + r.name + " " + r.path + "\"";
    return r.path;
  }
  return "";
}

std::vector<std::string> DefaultLibraryPaths() {
  const std::string dir = ProgramDirectory();
  // The path is normalised as text only, without touching the disk: a program in "/work/bin" gives
  // "/work/lib/" plus the file name. Symbolic links are not resolved and the file need not exist.
  const std::string buildTree =
      std::filesystem::path(dir + "/../lib/" + LibraryFileName())
          .lexically_normal()
          .string();
  // The order is the order of preference: beside the program, then the build tree, then the
  // installed place if the build defines one.
  std::vector<std::string> paths = {dir + "/" + LibraryFileName(), buildTree};
#ifdef HBAINFO_INSTALLED_LIBRARY
  paths.push_back(HBAINFO_INSTALLED_LIBRARY);
#endif
  return paths;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a directory or a
  // dangling link does not.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string GetEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to nothing look the same to the caller.
  return value != nullptr ? value : "";
}

bool SetEnvironment(const char* name, const std::string& value) {
  return setenv(name, value.c_str(), 1) == 0;
}

std::string DefaultHostEndpoint() { return kDefaultSocketPath; }

namespace {
// A signal handler may portably write only a flag of this kind, so the handler does nothing else
// and StopSignalled is polled from normal code.
volatile std::sig_atomic_t gStopSignalled = 0;
extern "C" void OnStopSignal(int) { gStopSignalled = 1; }
}  // namespace

void CatchStopSignals() {
  // The flags stay zero, so SA_RESTART is not set: a blocking call such as poll returns EINTR on a
  // stop signal, and the caller gets a chance to look at StopSignalled.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopSignalled() { return gStopSignalled != 0; }

// Tests only that something accepts connections on the socket; no byte is sent. HostAnswers goes
// further and wants a reply.
bool HostReachable(const std::string& endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the copy below takes the terminator along
  // and needs size + 1 bytes.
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
  // Seconds and nanoseconds are joined and cut to whole milliseconds: 12 s and 345678901 ns give
  // 12345.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for `events` on fd until the deadline; false when it passed.
bool WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so a run of interrupting signals cannot
    // stretch the wait beyond the deadline.
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    // poll also returns a positive count for an error or a hang-up, so true means only that the
    // next call on fd will not wait; that call finds out which it was.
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
  // One deadline covers both the connection and the reply, so the whole call is held to waitMs,
  // not each step.
  const std::int64_t deadline = NowMs() + waitMs;
  bool answered = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) == 0 ||
      (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline))) {
    // op 5 with token 0: its length word, the op and the token's two words.
    std::uint8_t request[16];
    // The length word does not count itself: 4 bytes of op and 8 of token make 12, in a message of
    // 16.
    svf::hostlink::PutU32(request, 12);
    svf::hostlink::PutU32(request + 4, svf::hostlink::kOpJoin);
    svf::hostlink::PutU32(request + 8, 0);
    svf::hostlink::PutU32(request + 12, 0);
    std::uint8_t reply[4];
    // Any single byte back counts as an answer; its content is not looked at. MSG_NOSIGNAL turns a
    // closed peer into a failed send instead of a SIGPIPE that would end the program.
    answered = send(fd, request, sizeof request, MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(sizeof request) &&
               WaitFor(fd, POLLIN, deadline) &&
               recv(fd, reply, sizeof reply, 0) > 0;
  }
  close(fd);
  return answered;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// --- the common HBA API loaders ---

namespace {

// The loader's soname, as a program linked with -lHBAAPI names it.
constexpr const char* kLoaderSoname = "libHBAAPI.so.2";
// The most of a child's standard output that is kept.
constexpr std::size_t kMaxChildOutput = 1u << 20;
// The name of the probe file made to try the current directory.
constexpr const char* kProbeFilePrefix = ".hbainfo-write-test-";
// Where the library's own settings live in the host's registry.
constexpr std::uint32_t kHkeyLocalMachine = 0x80000002;
constexpr const char* kSettingsKey = "SOFTWARE\\SNIA\\HBA\\SVFCHB";
constexpr const char* kDebugFileValue = "DebugFile";
constexpr std::uint32_t kRegSz = 1;
// A reply with this status is a real answer, "no such value", and ReadDebugFileSetting does not
// treat it as a failure.
constexpr std::uint32_t kErrorFileNotFound = 2;
// The longest DebugFile answer taken (a path).
constexpr std::uint32_t kMaxSettingSize = 4096;

std::string SignalText(int sig) {
  // sigabbrev_np gives the name without its "SIG", and null for a number it does not know: 9
  // becomes "signal 9 (SIGKILL)", an unknown one just its number.
  const char* name = sigabbrev_np(sig);
  return "signal " + std::to_string(sig) +
         (name != nullptr ? std::string(" (SIG") + name + ")" : "");
}

// Milliseconds left until `deadline`, at least 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left already counts as time up. The
  // result is never negative, which poll would take as "wait for ever".
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends all of `data` or reads exactly `n` bytes on a non-blocking socket
// before `deadline`; false on an error, the end of the stream or time up.
bool SendAll(int fd, const std::uint8_t* data, std::size_t n,
             std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    pollfd p{fd, POLLOUT, 0};
    // With no time left poll still looks once without waiting, so a socket that is ready at that
    // moment is used even just after the deadline.
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
    const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    // Readiness is only a hint; if the send would block after all, the loop goes back to poll,
    // which keeps the deadline.
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t n,
             std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
    const ssize_t got = recv(fd, data, n, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is the end of the stream. Since n bytes are still wanted here, a peer that closes early
    // is a failure, and part of the data may already be in the buffer.
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// A missing configuration is not an error: it returns true with *present false and an empty list.
// False is kept for a file that exists but cannot be read, and only then is *error set.
bool RegisteredLibraries(std::vector<LibraryRegistration>* list,
                         std::string* place, bool* present,
                         std::string* error) {
  *place = kLoaderConfig;
  list->clear();
  std::ifstream config(kLoaderConfig, std::ios::binary);
  if (!config) {
    *present = access(kLoaderConfig, F_OK) == 0;
    if (!*present) return true;
    *error = std::string("cannot read ") + kLoaderConfig + ": " +
             std::strerror(errno);
    return false;
  }
  *present = true;
  std::ostringstream text;
  text << config.rdbuf();
  *list = hbainfo::ParseHbaConf(text.str(), kLoaderConfig);
  return true;
}

const char* RegistrationName() { return kLibraryName; }

// The name has no slash, so LoadSharedLibrary looks for it in the system's folders only when
// systemSearch is true; otherwise it would try "./libHBAAPI.so.2".
std::string DefaultLoaderPath() { return kLoaderSoname; }

bool SamePath(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return a == b;
  // Device and inode together identify a file, so two spellings, a symbolic link and its target,
  // or two hard links compare equal. The plain text is compared only when either path cannot be
  // examined.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

BinaryFormat NativeBinaryFormat() {
  BinaryFormat f;
  f.pe = false;
  // The size of a pointer tells the width of this build: 8 bytes give 64, 4 give 32.
  f.bits = sizeof(void*) * 8;
#if defined(__x86_64__)
  f.machine = 62;  // EM_X86_64
#elif defined(__aarch64__)
  f.machine = 183;  // EM_AARCH64
#elif defined(__i386__)
  f.machine = 3;  // EM_386
#elif defined(__arm__)
  f.machine = 40;  // EM_ARM
#endif
  return f;
}

std::string OwnProgramPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  // The length is passed on, so no terminator is needed in the buffer.
  return std::string(path, static_cast<std::size_t>(n));
}

// Runs the program to its end or to the limit, collecting its standard output. The limit covers
// reading and exiting together. On return the child has been waited for, and outcome.why explains
// a failed start, a signal or a kill.
ChildOutcome RunChild(const std::string& program,
                      const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  ChildOutcome outcome;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 makes as
  // its standard output; a copy made by dup2 onto another number does not carry the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.why = std::string("no pipe: ") + std::strerror(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  std::vector<char*> argv;
  // posix_spawn wants char* but does not change the strings. The pointers borrow from program and
  // args, which outlive the call; the list must end with a null.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its writing end: while it stays open, the read below would never see the
  // end of the child's output.
  close(pipeFds[1]);
  if (spawned != 0) {
    // posix_spawn returns the error number itself, so errno is not used for the message.
    close(pipeFds[0]);
    outcome.why = "cannot start " + program + ": " + std::strerror(spawned);
    return outcome;
  }
  outcome.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    const int left = MillisecondsLeft(deadline);
    const int ready = left > 0 ? poll(&p, 1, left) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Zero means the time ran out; a negative value is a poll error, which ends the reading but
      // still leaves the child its remaining time to exit.
      timedOut = ready == 0;
      break;
    }
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its output: it is ending
    // Output beyond the cap is still read and thrown away. If reading stopped, a talkative child
    // would block on the full pipe and look like one that hangs.
    if (outcome.output.size() < kMaxChildOutput) {
      outcome.output.append(
          buffer,
          std::min<std::size_t>(static_cast<std::size_t>(n),
                                kMaxChildOutput - outcome.output.size()));
    }
  }
  close(pipeFds[0]);
  int status = 0;
  if (timedOut) {
    kill(pid, SIGKILL);
  } else {
    // Its output is closed; give it the rest of the time to exit.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (MillisecondsLeft(deadline) == 0) {
        timedOut = true;
        kill(pid, SIGKILL);
        break;
      }
      usleep(1000);
    }
    if (!timedOut) {
      outcome.exited = WIFEXITED(status);
      if (outcome.exited) {
        outcome.exitCode = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        outcome.why = "it was ended by " + SignalText(WTERMSIG(status));
      }
      return outcome;
    }
  }
  // SIGKILL has been sent on every path to here, so this blocking wait collects the child and
  // leaves no zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Dividing by 1000.0 keeps the fraction: a limit of 1500 ms is reported as 1.5 s.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() /
      1000.0;
  std::ostringstream text;
  text << "it did not end within " << seconds << " s and was killed";
  outcome.why = text.str();
  return outcome;
}

std::string CurrentDirectory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? path : ".";
}

// Returns an empty string when the file could be written, otherwise the reason why not. An
// existing file is only examined, never opened.
std::string CurrentDirectoryWritable(const std::string& name) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and the symbolic link test below could
  // never be true.
  if (lstat(name.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return name +
             " is a symbolic link, which the library does not write "
             "through";
    }
    if (!S_ISREG(st.st_mode)) return name + " is not a regular file";
    if (st.st_uid != geteuid()) {
      return name + " belongs to another account (" +
             std::to_string(st.st_uid) +
             "), which the library does not "
             "write";
    }
    if (access(name.c_str(), W_OK) != 0) {
      return name + " cannot be written: " + std::strerror(errno);
    }
    return "";
  }
  // No such file: the library would make it, so the directory must take a
  // new file. Try one of another name and remove it.
  const std::string probe = kProbeFilePrefix + std::to_string(getpid());
  // O_EXCL makes the call fail if the name is taken, so the unlink below can only remove a file
  // made here. The process id in the name keeps concurrent runs apart.
  const int fd =
      open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return "no file can be made in the directory: " +
           std::string(std::strerror(errno));
  }
  close(fd);
  unlink(probe.c_str());
  return "";
}

// The answer has three levels: answered false with a reason when the host gave no usable reply,
// answered without present when there is no usable value, and both set with the value.
SettingAnswer ReadDebugFileSetting(const std::string& endpoint,
                                   std::chrono::milliseconds limit) {
  namespace hl = svf::hostlink;
  SettingAnswer answer;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (endpoint.empty() || endpoint.size() >= sizeof address.sun_path) {
    answer.why = "not a socket path: " + endpoint;
    return answer;
  }
  std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    answer.why = std::string("no socket: ") + std::strerror(errno);
    return answer;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A Unix socket connects at once or is refused (a full backlog answers
  // EAGAIN): either way no wait here.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    answer.why = "cannot connect to " + endpoint + ": " + std::strerror(errno);
    close(fd);
    return answer;
  }
  const std::string key = kSettingsKey;
  const std::string value = kDebugFileValue;
  std::uint8_t request[4 + 4 + 4 + 2 + 64 + 2 + 16];
  hl::MessageWriter w(request, sizeof request);
  // The length again leaves out its own 4 bytes. The 24-character key and 9-character value give 4
  // + 4 + 2 + 24 + 2 + 9 = 45, so 49 bytes are sent and the buffer has room to spare.
  const std::uint32_t body =
      static_cast<std::uint32_t>(4 + 4 + 2 + key.size() + 2 + value.size());
  w.U32(body);
  w.U32(hl::kOpRegistryRead);
  w.U32(kHkeyLocalMachine);
  w.U16(static_cast<std::uint16_t>(key.size()));
  w.Bytes(key.data(), key.size());
  w.U16(static_cast<std::uint16_t>(value.size()));
  w.Bytes(value.data(), value.size());
  std::uint8_t head[4 + hl::kRegistryReplyHeader];
  // The fixed head is read first because only it tells how many bytes of data follow.
  if (!w.ok() || !SendAll(fd, request, w.size(), deadline) ||
      !ReadAll(fd, head, sizeof head, deadline)) {
    answer.why = "the host at " + endpoint +
                 " accepted but did not answer a registry read within " +
                 std::to_string(limit.count()) + " ms";
    close(fd);
    return answer;
  }
  const std::uint32_t length = hl::GetU32(head);
  const std::uint32_t status = hl::GetU32(head + 4);
  const std::uint32_t type = hl::GetU32(head + 8);
  const std::uint32_t size = hl::GetU32(head + 12);
  // The two lengths must agree, and the size is bounded before memory is set aside for it, so a
  // bad reply cannot ask for a huge buffer.
  if (length != hl::kRegistryReplyHeader + size || size > kMaxSettingSize) {
    answer.why = "the host at " + endpoint +
                 " answered a registry read with a malformed reply";
    close(fd);
    return answer;
  }
  std::string data(size, '\0');
  if (size > 0 && !ReadAll(fd, reinterpret_cast<std::uint8_t*>(data.data()),
                           size, deadline)) {
    answer.why = "the host at " + endpoint + " sent part of a reply";
    close(fd);
    return answer;
  }
  close(fd);
  answer.answered = true;
  // The host did answer, so answered stays true; present is left unset to say that the value does
  // not exist.
  if (status == kErrorFileNotFound) return answer;
  if (status != 0) {
    answer.answered = false;
    answer.why = "the host at " + endpoint + " answered the registry read " +
                 "with error " + std::to_string(status);
    return answer;
  }
  if (type != kRegSz) {
    // The library takes a DebugFile of another type for a missing one.
    answer.why = "the value is not of type REG_SZ (type " +
                 std::to_string(type) + "): the library ignores it";
    return answer;
  }
  answer.present = true;
  // Cuts at the first zero byte, dropping the terminator that a registry string may carry. Without
  // one, find gives npos and the whole data is kept.
  answer.value = data.substr(0, data.find('\0'));
  return answer;
}

namespace {

// std::cout's buffer once the standard output is kept for the report: the
// original standard output, on a descriptor of its own.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }

 protected:
  // Called when the buffer is full: sync writes it out and resets it, which makes room for the
  // character that did not fit. With eof as argument it only flushes.
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const char* p = pbase();
    while (p < pptr()) {
      // write may take only part of the data, so the loop goes on from where it stopped until the
      // buffer is empty.
      const ssize_t n = write(fd_, p, static_cast<std::size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      p += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return 0;
  }

 private:
  int fd_;
  char buffer_[4096];
};

}  // namespace

// Afterwards only std::cout reaches the original standard output. Whatever else writes to
// descriptor 1, such as printf in a loaded library, goes to standard error and cannot mix with the
// report.
bool KeepStandardOutputForReport() {
  // Both buffers must be emptied before the descriptors change, or text written earlier would come
  // out on standard error.
  std::cout.flush();
  std::fflush(stdout);
  // The copy gets a number of 3 or more, clear of the standard descriptors, and is not passed on
  // to programs started later.
  const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return false;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    close(kept);
    return false;
  }
  // Never destroyed: std::cout is flushed at exit, after every static
  // object of this file would be gone.
  std::cout.rdbuf(new DescriptorBuffer(kept));
  return true;
}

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
    // The member is cleared first so that the destructor does not close the same number again; by
    // then it could belong to another file.
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

// Writes a temporary file in the same folder and renames it over the target, so a reader sees
// either the old content or the whole new one. On failure the old file stays as it was.
bool WriteFileReplacing(const std::string& dir, const std::string& name,
                        const std::string& content, std::string* error) {
  // Holding the folder open makes the create, rename and unlink below act on the same directory,
  // even if its path is changed meanwhile.
  Descriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    *error = Why("cannot open the folder " + dir);
    return false;
  }
  // Shared by all calls in the process: with the process id it gives each attempt, also from
  // another thread, a name of its own.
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
    // Only a name already taken is worth another try; another error, such as a missing permission,
    // would just repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = Why("cannot make a new file in " + dir);
    return false;
  }
  Descriptor file(fd);
  const auto fail = [&](const std::string& what) {
    *error = Why(what);
    // The message is built before this call because unlinkat may change errno.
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
  // The content must be on disk before the rename; otherwise a crash could leave the final name on
  // an empty or partial file. The close is checked too, as it can report a late write error.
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

// The service functions exist so that common code can call them on each platform; here they fail
// with a message, and RunAsService never calls the function it is given.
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
