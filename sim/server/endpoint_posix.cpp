// The endpoint's streams on POSIX: a Unix-domain stream socket at a path.
// This file holds only POSIX code; endpoint_win32.cpp is its Windows twin.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "hostlink/hostlink.h"
#include "hostlink/spin.h"
#include "posix/object_store.h"
#include "stream.h"

namespace svfsim::detail {

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

bool MakeAddress(const std::string& path, sockaddr_un* address,
                 std::string* error) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    *error = "socket path \"" + path + "\" is empty or longer than " +
             std::to_string(sizeof address->sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The directory that holds `path`.
std::string DirectoryOfSocket(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory of the socket must be there; only the default endpoint's
// own directory (/run/svfhba) is made when it is missing, and only it:
// *made tells the listener to remove it again at stop.
bool PrepareDirectory(const std::string& path, bool* made, std::string* error) {
  *made = false;
  const std::string dir = DirectoryOfSocket(path);
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = dir + " is not a directory";
    return false;
  }
  if (path != svf::hostlink::kDefaultSocketPath) {
    *error = "the directory " + dir + " does not exist";
    return false;
  }
  if (mkdir(dir.c_str(), 0755) != 0) {
    *error = "cannot create directory " + dir + ": " + ErrnoText(errno);
    return false;
  }
  *made = true;
  return true;
}

// The socket's group and mode, and the store of the library's named objects
// beside it (platform/posix/object_store.h): the socket and the store belong to
// the group of the socket's directory (in a directory that anyone may
// write, to the host's own group); the socket is 0660, so that the
// group's accounts may connect, and the store, made when it is missing,
// 2770. A store that exists with another owner, group or mode is refused,
// not mended: someone else made it; but beside a socket in a directory
// that anyone may write, where anyone may take the name first, one of
// another account is passed by and the host serves without a store. The
// host keeps a shared flock on the store while it serves (*storeFd), which
// tells a library that ends that the store is in use even while it is
// empty.
bool PrepareSocketAndStore(const std::string& endpoint, int* storeFd,
                           std::string* error) {
  *storeFd = -1;
  namespace objstore = svf::objstore;
  const std::string directory = objstore::DirectoryOf(endpoint);
  struct stat dir {};
  if (stat(directory.c_str(), &dir) != 0) {
    *error = "cannot examine " + directory + ": " + ErrnoText(errno);
    return false;
  }
  const gid_t group = objstore::StoreGroup(dir, getegid());
  if (chown(endpoint.c_str(), static_cast<uid_t>(-1), group) != 0 ||
      chmod(endpoint.c_str(), 0660) != 0) {
    *error = "cannot give the socket " + endpoint + " to group " +
             std::to_string(group) + " (the group of " + directory +
             "), mode 0660: " + ErrnoText(errno);
    return false;
  }
  const std::string store = objstore::StorePath(endpoint);
  struct stat st {};
  if (lstat(store.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = "cannot examine " + store + ": " + ErrnoText(errno);
      return false;
    }
    // Made under a fresh name of its own (mkdtemp: none that anyone could
    // take first) and renamed into place once its group and mode are
    // right, so that no library finds it half-made.
    std::string temporary = store + ".new-XXXXXX";
    const bool made = mkdtemp(temporary.data()) != nullptr;
    bool ok = made &&
              chown(temporary.c_str(), static_cast<uid_t>(-1), group) == 0 &&
              chmod(temporary.c_str(), objstore::kStoreMode) == 0;
    if (ok) {
      *storeFd = open(temporary.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = *storeFd >= 0 && flock(*storeFd, LOCK_SH) == 0;
    }
    bool madeHere = false;
    if (ok) {
      madeHere = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, store.c_str(),
                           RENAME_NOREPLACE) == 0;
      ok = madeHere || errno == EEXIST;  // or another host made it meanwhile
    }
    const int e = errno;
    if (!madeHere) {
      if (made) (void)rmdir(temporary.c_str());
      if (*storeFd >= 0) close(*storeFd);
      *storeFd = -1;
    }
    if (!ok) {
      *error = "cannot make the store of named objects " + store + ": " +
               ErrnoText(e);
      return false;
    }
    if (lstat(store.c_str(), &st) != 0) {
      *error = "cannot examine " + store + ": " + ErrnoText(errno);
      return false;
    }
  }
  if (objstore::SquattedStore(st, dir, geteuid())) {
    // Another account took the name first: serve without a store, as the
    // library then keeps each account's objects in its private directory.
    return true;
  }
  if (const char* why = objstore::StoreProblem(st, dir, geteuid(), geteuid())) {
    *error =
        "the store of named objects " + objstore::RefusalText(store, st, why);
    if (*storeFd >= 0) close(*storeFd);
    *storeFd = -1;
    return false;
  }
  if (*storeFd < 0) {
    *storeFd =
        open(store.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*storeFd < 0 || flock(*storeFd, LOCK_SH) != 0) {
      *error = "cannot open the store of named objects " + store + ": " +
               ErrnoText(errno);
      if (*storeFd >= 0) close(*storeFd);
      *storeFd = -1;
      return false;
    }
  }
  return true;
}

// When serving stops: the objects of the store that nobody holds any more
// go, then each namespace directory and the store itself once empty.
// Objects that processes still hold stay, with their directories. Takes
// over storeFd (the host's hold on the store).
void SweepStore(const std::string& endpoint, int storeFd) {
  const std::string store = svf::objstore::StorePath(endpoint);
  DIR* list = storeFd >= 0 ? fdopendir(storeFd) : nullptr;
  if (list == nullptr) {
    if (storeFd >= 0) close(storeFd);
    return;
  }
  while (const dirent* entry = readdir(list)) {
    if (entry->d_name[0] == '.') continue;
    const int ns = openat(storeFd, entry->d_name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ns < 0) continue;
    if (flock(ns, LOCK_EX) == 0) {
      svf::objstore::SweepUnheld(ns);
      (void)unlinkat(storeFd, entry->d_name, AT_REMOVEDIR);
    }
    close(ns);
  }
  closedir(list);
  (void)rmdir(store.c_str());
}

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { close(fd_); }

  std::size_t ReadSome(void* data, std::size_t n, Deadline deadline,
                       bool* ended) override {
    // Without a deadline a read blocks; with one, a read that would block
    // waits in poll first, so that a read of bytes already there costs one
    // call either way.
    const int flags = deadline == kNoDeadline ? 0 : MSG_DONTWAIT;
    for (;;) {
      const ssize_t r = recv(fd_, data, n, flags);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) {
        if (ended) *ended = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitReadable(deadline))
        return 0;
    }
  }

  // Reads that do not wait, one after another, for the policy's budget;
  // then, when none found bytes, ReadSome.
  std::size_t ReadNext(void* data, std::size_t n, Deadline deadline,
                       bool* ended) override {
    const std::uint32_t budget = spin_.Budget();
    if (budget != 0) {
      const auto start = Clock::now();
      const auto limit = std::chrono::nanoseconds(budget);
      for (unsigned turn = 1;; ++turn) {
        const ssize_t r = recv(fd_, data, n, MSG_DONTWAIT);
        if (r > 0) {
          // Bytes there at the first look tell nothing of the pace.
          if (turn > 1) {
            spin_.Caught(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    Clock::now() - start)
                    .count()));
          }
          return static_cast<std::size_t>(r);
        }
        if (r == 0 ||
            (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          break;  // ReadSome tells the end or the error
        }
        if (turn % kSpinTurns == 0 && Clock::now() - start >= limit) {
          spin_.Missed();
          break;
        }
      }
    }
    return ReadSome(data, n, deadline, ended);
  }

  bool WriteAll(const void* data, std::size_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n != 0) {
      const ssize_t r = send(fd_, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  // shutdown wakes a recv or poll blocked in another thread and tells the
  // peer.
  void Abort() override { shutdown(fd_, SHUT_RDWR); }
  void Finish() override { shutdown(fd_, SHUT_RDWR); }

  bool PeerIsOwnerOrRoot() override {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        size != sizeof peer) {
      return false;
    }
    return peer.uid == 0 || peer.uid == geteuid();
  }

 private:
  // Waits until the socket can be read (or has ended or failed: recv
  // tells) or the deadline passes (false).
  bool WaitReadable(Deadline deadline) const {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r =
          poll(&p, 1,
               static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                   left.count(), std::numeric_limits<int>::max())));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  // How often a spin looks at the clock, in reads.
  static constexpr unsigned kSpinTurns = 8;

  int fd_;
  svf::hostlink::SpinPolicy spin_;
};

class SocketListener final : public Listener {
 public:
  SocketListener(int fd, int wakeRead, int wakeWrite, int storeFd,
                 std::string path, dev_t dev, ino_t ino, bool madeDirectory)
      : fd_(fd),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite),
        storeFd_(storeFd),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino),
        madeDirectory_(madeDirectory) {}

  ~SocketListener() override {
    close(fd_);
    close(wakeRead_);
    close(wakeWrite_);
    // Remove the socket file only if it is still the one this listener
    // bound (another server may have replaced it meanwhile).
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_) {
      unlink(path_.c_str());
      SweepStore(path_, storeFd_);
    } else {
      close(storeFd_);
    }
    // The directory this listener made goes with it, when nothing else
    // is left in it.
    if (madeDirectory_) (void)rmdir(DirectoryOfSocket(path_).c_str());
  }

  std::unique_ptr<Stream> Accept(std::string* error) override {
    error->clear();
    for (;;) {
      if (interrupted_.load()) return nullptr;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      const int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        *error = "poll: " + ErrnoText(errno);
        return nullptr;
      }
      if (interrupted_.load() || (fds[1].revents & POLLIN)) return nullptr;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // A client that gave up between poll and accept, or a passing
        // shortage: try again.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED ||
            errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
            errno == ENOMEM) {
          if (errno == EMFILE || errno == ENFILE) usleep(10000);
          continue;
        }
        *error = "accept: " + ErrnoText(errno);
        return nullptr;
      }
      return std::make_unique<SocketStream>(c);
    }
  }

  void Interrupt() override {
    interrupted_.store(true);
    const char byte = 1;
    ssize_t ignored = write(wakeWrite_, &byte, 1);
    (void)ignored;
  }

 private:
  int fd_, wakeRead_, wakeWrite_, storeFd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  bool madeDirectory_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<Listener> Listen(const std::string& endpoint,
                                 std::string* error) {
  sockaddr_un address;
  if (!MakeAddress(endpoint, &address, error)) return nullptr;
  bool madeDirectory = false;
  if (!PrepareDirectory(endpoint, &madeDirectory, error)) return nullptr;
  // Whatever fails below gives back the directory made here.
  struct DirectoryGuard {
    const std::string& endpoint;
    bool& made;
    ~DirectoryGuard() {
      if (made) (void)rmdir(DirectoryOfSocket(endpoint).c_str());
    }
  } directoryGuard{endpoint, madeDirectory};

  // A socket file left by a server that died is removed; one that a live
  // server answers on, or anything that is not a socket, is not touched.
  struct stat st {};
  if (lstat(endpoint.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = endpoint + " exists and is not a socket";
      return nullptr;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      const bool live = connect(probe, reinterpret_cast<sockaddr*>(&address),
                                sizeof address) == 0;
      close(probe);
      if (live) {
        *error = "another host already serves " + endpoint;
        return nullptr;
      }
    }
    if (unlink(endpoint.c_str()) != 0 && errno != ENOENT) {
      *error =
          "cannot remove stale socket " + endpoint + ": " + ErrnoText(errno);
      return nullptr;
    }
  }

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket: " + ErrnoText(errno);
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot bind " + endpoint + ": " + ErrnoText(errno);
    close(fd);
    return nullptr;
  }
  int storeFd = -1;
  if (!PrepareSocketAndStore(endpoint, &storeFd, error)) {
    close(fd);
    unlink(endpoint.c_str());
    return nullptr;
  }
  if (listen(fd, SOMAXCONN) != 0 || lstat(endpoint.c_str(), &st) != 0) {
    *error = "cannot listen on " + endpoint + ": " + ErrnoText(errno);
    close(fd);
    close(storeFd);
    unlink(endpoint.c_str());
    return nullptr;
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    *error = "pipe: " + ErrnoText(errno);
    close(fd);
    close(storeFd);
    unlink(endpoint.c_str());
    return nullptr;
  }
  auto listener =
      std::make_unique<SocketListener>(fd, wake[0], wake[1], storeFd, endpoint,
                                       st.st_dev, st.st_ino, madeDirectory);
  madeDirectory = false;  // the listener's to remove now
  return listener;
}

std::unique_ptr<Stream> Connect(const std::string& endpoint,
                                std::string* error) {
  sockaddr_un address;
  if (!MakeAddress(endpoint, &address, error)) return nullptr;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket: " + ErrnoText(errno);
    return nullptr;
  }
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    *error = "cannot connect to " + endpoint + ": " + ErrnoText(errno);
    close(fd);
    return nullptr;
  }
  return std::make_unique<SocketStream>(fd);
}

std::string DefaultEndpointName() {
  const char* v = std::getenv(svf::hostlink::kHostEnv);
  return v != nullptr && *v != '\0'
             ? std::string(v)
             : std::string(svf::hostlink::kDefaultSocketPath);
}

std::string BuiltInEndpointName() { return svf::hostlink::kDefaultSocketPath; }

std::string FreshEndpointName(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (base.back() != '/') base += '/';
  const std::string name = "svfsim-" + tag + "-" + std::to_string(getpid()) +
                           "-" + std::to_string(counter.fetch_add(1)) + ".sock";
  // A socket path must fit sockaddr_un; a deep TMPDIR gives way to /tmp.
  if (base.size() + name.size() >= sizeof(sockaddr_un{}.sun_path)) {
    base = "/tmp/";
  }
  return base + name;
}

void SetEnvironment(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

bool GetEnvironment(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  *value = v;
  return true;
}

}  // namespace svfsim::detail
