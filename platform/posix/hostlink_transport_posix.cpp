// The adapter-host transport of the POSIX back-end: a Unix-domain stream
// socket at the path SVFHBA_HOST names (default /run/svfhba/host.sock).
// Connecting waits in poll, bounded by the deadline; once connected the
// socket blocks, and a read waits in recv itself, bounded by the socket's
// receive time-out (SO_RCVTIMEO, kept at most as long as the deadline
// leaves), so that a reply that is already there costs one call and one
// that is not costs the wait alone. Before that sleep a read of bytes the
// client expects spins for a bounded, adaptive while (hostlink/spin.h).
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

#include "hostlink/hostlink.h"
#include "hostlink/spin.h"
#include "hostlink/transport.h"

namespace svf::hostlink {

struct Transport {
  int fd;
  SpinPolicy spin;
  // The socket's receive time-out now, in microseconds; 0: none (a
  // blocking read then waits for ever, which no exchange asks for).
  std::uint64_t receiveLimitUs = 0;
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

// The longest single sleep of a read: a wait for a far deadline wakes
// this often to look at the clock.
constexpr std::uint64_t kSleepSliceUs = 1000000;
// How often a spin looks at the clock, in reads.
constexpr unsigned kSpinTurns = 8;

std::uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

// Gives the socket's blocking reads a time-out that ends by the deadline,
// changing it only when it must: one that ends before the deadline is
// kept (the read then wakes early and looks again). False when the
// deadline has passed.
bool SetReceiveLimit(Transport* t, Deadline deadline) {
  const std::uint64_t nowUs = NowNs() / 1000u;
  const std::uint64_t endUs = deadline * 1000u;
  if (nowUs >= endUs) return false;
  const std::uint64_t left = endUs - nowUs;
  if (t->receiveLimitUs != 0 && t->receiveLimitUs <= left) return true;
  const std::uint64_t wanted = left < kSleepSliceUs ? left : kSleepSliceUs;
  timeval v{};
  v.tv_sec = static_cast<time_t>(wanted / 1000000u);
  v.tv_usec = static_cast<suseconds_t>(wanted % 1000000u);
  if (setsockopt(t->fd, SOL_SOCKET, SO_RCVTIMEO, &v, sizeof v) != 0) {
    return false;
  }
  t->receiveLimitUs = wanted;
  return true;
}

// One read of what has come, without waiting: its count, 0 when nothing
// has, -1 on end of stream or an error.
ssize_t ReadNow(int fd, std::uint8_t* p, std::size_t n) {
  for (;;) {
    const ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) return r;
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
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
  // Connected: from now on a read waits in recv (see above).
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  Transport* t = new (std::nothrow) Transport{fd, {}, 0};
  if (t == nullptr) close(fd);
  return t;
}

TransportResult TransportWrite(Transport* connection, const void* data,
                               std::size_t length, Deadline deadline) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length != 0) {
    const ssize_t n =
        send(connection->fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  if (minimum == 0) return TransportResult::kDone;
  // A first look takes what has come; when nothing has, the read spins
  // for the policy's budget, then sleeps in recv.
  const std::uint32_t budget = connection->spin.Budget();
  if (budget != 0) {
    const std::uint64_t start = NowNs();
    for (unsigned turn = 1;; ++turn) {
      const ssize_t n = ReadNow(connection->fd, p + have, maximum - have);
      if (n < 0) return TransportResult::kFailed;  // the host closed it
      if (n > 0) {
        // Bytes there at the first look tell nothing of the host's pace.
        if (turn > 1) connection->spin.Caught(NowNs() - start);
        have += static_cast<std::size_t>(n);
        break;
      }
      if (turn % kSpinTurns == 0 && NowNs() - start >= budget) {
        connection->spin.Missed();
        break;
      }
    }
  }
  while (have < minimum) {
    if (!SetReceiveLimit(connection, deadline)) {
      return TransportResult::kTimedOut;
    }
    const ssize_t n = recv(connection->fd, p + have, maximum - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return TransportResult::kFailed;  // the host closed it
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return TransportResult::kFailed;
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
