// The adapter-host transport of the POSIX back-end: a Unix-domain stream
// socket at the path SVFHBA_HOST names (default /run/svfhba/host.sock).
// The socket is non-blocking; every wait is a poll bounded by the
// exchange's deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hostlink/transport.h"
#include "hostlink/hostlink.h"

namespace svf::hostlink {

struct Transport {
  int fd;
};

namespace {

// How often a connect to a listener whose backlog is full is tried again.
constexpr int kBacklogRetryMs = 10;

// The milliseconds left until the deadline, for poll (0 when it passed).
int RemainingMs(Deadline deadline) {
  const std::uint64_t now = TransportClockMs();
  if (now >= deadline) return 0;
  const std::uint64_t left = deadline - now;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Waits until the socket is ready for `events`, or the deadline passes.
TransportResult WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return TransportResult::kDone;  // ready, or an error to read
    if (rc == 0) return TransportResult::kTimedOut;
    if (errno != EINTR) return TransportResult::kFailed;
  }
}

}  // namespace

std::uint64_t TransportClockMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u +
         static_cast<std::uint64_t>(t.tv_nsec / 1000000);
}

Transport* TransportConnect(Deadline deadline) {
  const char* path = std::getenv(kHostEnv);
  if (path == nullptr || *path == '\0') path = kDefaultSocketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t n = std::strlen(path);
  if (n >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path, n + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0) {
      break;
    }
    // A listener whose backlog is full answers EAGAIN at once; try again
    // until the deadline. Any other failure means no host to wait for.
    if ((errno == EAGAIN || errno == EINTR) && RemainingMs(deadline) > 0) {
      (void)poll(nullptr, 0, kBacklogRetryMs);
      continue;
    }
    if (errno == EINPROGRESS &&
        WaitReady(fd, POLLOUT, deadline) == TransportResult::kDone) {
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
          error == 0) {
        break;
      }
    }
    close(fd);
    return nullptr;
  }
  Transport* t = new (std::nothrow) Transport{fd};
  if (t == nullptr) close(fd);
  return t;
}

TransportResult TransportWrite(Transport* connection, const void* data,
                               std::size_t length, Deadline deadline) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length != 0) {
    const ssize_t n = send(connection->fd, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return TransportResult::kFailed;
      }
      const TransportResult ready =
          WaitReady(connection->fd, POLLOUT, deadline);
      if (ready != TransportResult::kDone) return ready;
      continue;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return TransportResult::kDone;
}

TransportResult TransportReadSome(Transport* connection, void* data,
                                  std::size_t minimum, std::size_t maximum,
                                  Deadline deadline, std::size_t* got) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t have = 0;
  *got = 0;
  while (have < minimum) {
    const ssize_t n = recv(connection->fd, p + have, maximum - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return TransportResult::kFailed;
      }
      const TransportResult ready = WaitReady(connection->fd, POLLIN, deadline);
      if (ready != TransportResult::kDone) return ready;
      continue;
    }
    if (n == 0) return TransportResult::kFailed;  // the host closed it
    have += static_cast<std::size_t>(n);
  }
  *got = have;
  return TransportResult::kDone;
}

void TransportClose(Transport* connection) {
  // close, not shutdown: a child made by fork may still hold the socket.
  close(connection->fd);
  delete connection;
}

}  // namespace svf::hostlink
