// The adapter-host transport of the POSIX back-end: a Unix-domain stream
// socket at the path SVFHBA_HOST names (default /run/svfhba/host.sock).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hostlink/transport.h"
#include "svf/hostlink.h"

namespace svf::hostlink {

struct Transport {
  int fd;
};

Transport* TransportConnect() {
  const char* path = std::getenv(kHostEnv);
  if (path == nullptr || *path == '\0') path = kDefaultSocketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t n = std::strlen(path);
  if (n >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path, n + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // An interrupted connect goes on in the background; rather than wait for
  // it, give up: the next call tries again.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    close(fd);
    return nullptr;
  }
  Transport* t = new (std::nothrow) Transport{fd};
  if (t == nullptr) close(fd);
  return t;
}

bool TransportWrite(Transport* connection, const void* data,
                    std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length != 0) {
    const ssize_t n = send(connection->fd, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TransportRead(Transport* connection, void* data, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (length != 0) {
    const ssize_t n = recv(connection->fd, p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the host closed the connection
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void TransportClose(Transport* connection) {
  // close, not shutdown: a child made by fork may still hold the socket.
  close(connection->fd);
  delete connection;
}

}  // namespace svf::hostlink
