/*
 * Serves recorded requests over a Unix-domain stream socket: one thread accepts, and one thread
 * per connection reads a length word and body, records them, asks the handler and acts on its
 * answer. The threads meet Stop in connections_ and stopping_, both under lock_, which settle who
 * closes a descriptor. Start may follow Stop; the recorded requests and the connection count carry
 * on across it.
 */
#include "endpoint/test_host.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace svf::test {

namespace {

// True only once all n bytes are in: a word arriving as 1 and then 3 bytes takes two rounds. End
// of stream counts as failure, even in mid-message.
bool ReadAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n != 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n != 0) {
    // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE and end the test
    // process.
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The host never accepts more than this of a request.
constexpr std::uint32_t kLimit = 16u * 1024u * 1024u;

}  // namespace

bool TestHost::Start(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, as the copy below needs room for the NUL.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  unlink(socketPath.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(listener_, 16) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  path_ = socketPath;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TestHost::Stop() {
  // Not started or already stopped, so the destructor may follow an explicit Stop.
  if (listener_ < 0) return;
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    // Wakes accept and every blocked recv; the threads close nothing
    // themselves while stopping, so no descriptor is reused under them.
    shutdown(listener_, SHUT_RDWR);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  // Joined first: after this nothing adds to servers_, so the swap takes every thread.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    servers.swap(servers_);
  }
  // Joined without lock_, which each Serve takes on its way out.
  for (std::thread& t : servers) t.join();
  std::lock_guard<std::mutex> hold(lock_);
  for (int fd : connections_) close(fd);
  connections_.clear();
  close(listener_);
  listener_ = -1;
  unlink(path_.c_str());
}

void TestHost::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      // Not yet in connections_, so Stop would not close it.
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++accepted_;
    connections_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestHost::Serve(int fd) {
  for (;;) {
    std::uint8_t word[4];
    if (!ReadAll(fd, word, 4)) break;
    const std::uint32_t length = ReadU32(Bytes(word, word + 4), 0);
    // Checked before the buffer is allocated; exactly 16 MiB still passes.
    if (length > kLimit) break;
    Bytes request(length);
    if (length != 0 && !ReadAll(fd, request.data(), length)) break;
    {
      std::lock_guard<std::mutex> hold(lock_);
      received_.push_back(request);
    }
    const HostAction action = handler_(request);
    if (action.kind == HostAction::kStall) continue;
    bool keep = true;
    if (action.kind == HostAction::kReply) {
      Bytes reply;
      // A 3-byte answer goes out as 03 00 00 00 and its bytes; an empty one as four zeros.
      AppendU32(&reply, static_cast<std::uint32_t>(action.bytes.size()));
      reply.insert(reply.end(), action.bytes.begin(), action.bytes.end());
      keep = WriteAll(fd, reply.data(), reply.size());
    } else {
      if (action.kind == HostAction::kRaw) {
        WriteAll(fd, action.bytes.data(), action.bytes.size());
      }
      keep = false;
    }
    if (!keep) break;
  }
  // Hang up. Unless the host is stopping (then Stop closes the descriptor),
  // the descriptor is closed here and forgotten.
  std::lock_guard<std::mutex> hold(lock_);
  if (stopping_) return;
  shutdown(fd, SHUT_RDWR);
  // Closed and erased under one lock, since accept may hand out the same number at once and its
  // new entry must not be erased.
  close(fd);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), fd),
                     connections_.end());
}

}  // namespace svf::test
