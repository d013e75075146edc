// The in-test adapter host on Windows: a named-pipe server (the name given
// to Start is the pipe's, "\\.\pipe\..."). Every wait is overlapped and
// also waits on a stop event, so Stop wakes the acceptor and every
// connection at once.
//
// The class keeps its descriptors in ints: listener_ holds the stop event
// and connections_ every pipe instance, the newest of which waits for the
// next client. 64-bit Windows keeps handle values within 32 bits, so a
// handle survives the round trip through an int sign-extended.
#include "endpoint/test_host.h"

#include <windows.h>

#include <algorithm>

namespace svf::test {

namespace {

// The host never accepts more than this of a request.
constexpr std::uint32_t kLimit = 16u * 1024u * 1024u;
constexpr DWORD kPipeBuffer = 64 * 1024;

HANDLE AsHandle(int value) {
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(value));
}
int AsInt(HANDLE h) { return static_cast<int>(reinterpret_cast<LONG_PTR>(h)); }

HANDLE NewInstance(const std::string& name, bool first) {
  return CreateNamedPipeA(name.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                              (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                              PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                          nullptr);
}

// One overlapped operation at a time on a pipe, abandoned when the stop
// event is signalled first.
class Io {
 public:
  Io(HANDLE pipe, HANDLE stop)
      : pipe_(pipe),
        stop_(stop),
        done_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Io() {
    if (done_ != nullptr) CloseHandle(done_);
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  bool Connect() {
    OVERLAPPED ov = Fresh();
    if (ConnectNamedPipe(pipe_, &ov)) return Finish(&ov, nullptr);
    const DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED) return true;
    return e == ERROR_IO_PENDING && Finish(&ov, nullptr);
  }

  bool ReadAll(void* data, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n != 0) {
      OVERLAPPED ov = Fresh();
      DWORD got = 0;
      const DWORD piece =
          static_cast<DWORD>(std::min<std::size_t>(n, kPipeBuffer));
      if (!ReadFile(pipe_, p, piece, nullptr, &ov) &&
          GetLastError() != ERROR_IO_PENDING) {
        return false;  // the client went away
      }
      if (!Finish(&ov, &got)) return false;
      p += got;
      n -= got;
    }
    return true;
  }

  bool WriteAll(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n != 0) {
      OVERLAPPED ov = Fresh();
      DWORD put = 0;
      const DWORD piece =
          static_cast<DWORD>(std::min<std::size_t>(n, kPipeBuffer));
      if (!WriteFile(pipe_, p, piece, nullptr, &ov) &&
          GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      if (!Finish(&ov, &put) || put == 0) return false;
      p += put;
      n -= put;
    }
    return true;
  }

 private:
  OVERLAPPED Fresh() {
    OVERLAPPED ov{};
    ov.hEvent = done_;
    return ov;
  }

  bool Finish(OVERLAPPED* ov, DWORD* bytes) {
    if (done_ == nullptr) return false;
    HANDLE both[2] = {done_, stop_};
    DWORD ignored = 0;
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe_, ov);
      GetOverlappedResult(pipe_, ov, &ignored, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe_, ov, bytes != nullptr ? bytes : &ignored,
                               FALSE) != FALSE;
  }

  HANDLE pipe_;
  HANDLE stop_;
  HANDLE done_;
};

}  // namespace

bool TestHost::Start(const std::string& socketPath) {
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return false;
  // The first instance exists before Start returns, so a client may
  // connect at once.
  HANDLE first = NewInstance(socketPath, true);
  if (first == INVALID_HANDLE_VALUE) {
    CloseHandle(stop);
    return false;
  }
  path_ = socketPath;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
    connections_.push_back(AsInt(first));
  }
  listener_ = AsInt(stop);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TestHost::Stop() {
  if (listener_ == -1) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  SetEvent(AsHandle(listener_));
  acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    servers.swap(servers_);
  }
  for (std::thread& t : servers) t.join();
  std::lock_guard<std::mutex> hold(lock_);
  for (int pipe : connections_) CloseHandle(AsHandle(pipe));
  connections_.clear();
  CloseHandle(AsHandle(listener_));
  listener_ = -1;
}

void TestHost::AcceptLoop() {
  const HANDLE stop = AsHandle(listener_);
  for (;;) {
    int waiting = -1;
    {
      std::lock_guard<std::mutex> hold(lock_);
      waiting = connections_.back();
    }
    Io io(AsHandle(waiting), stop);
    if (!io.Connect()) return;  // stopping, or the pipe failed
    HANDLE next = NewInstance(path_, false);
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      if (next != INVALID_HANDLE_VALUE) CloseHandle(next);
      return;
    }
    ++accepted_;
    servers_.emplace_back([this, waiting] { Serve(waiting); });
    if (next == INVALID_HANDLE_VALUE) return;
    connections_.push_back(AsInt(next));
  }
}

void TestHost::Serve(int fd) {
  const HANDLE pipe = AsHandle(fd);
  Io io(pipe, AsHandle(listener_));
  for (;;) {
    std::uint8_t word[4];
    if (!io.ReadAll(word, 4)) break;
    const std::uint32_t length = ReadU32(Bytes(word, word + 4), 0);
    if (length > kLimit) break;
    Bytes request(length);
    if (length != 0 && !io.ReadAll(request.data(), length)) break;
    {
      std::lock_guard<std::mutex> hold(lock_);
      received_.push_back(request);
    }
    const HostAction action = handler_(request);
    if (action.kind == HostAction::kStall) continue;
    bool keep = true;
    if (action.kind == HostAction::kReply) {
      Bytes reply;
      AppendU32(&reply, static_cast<std::uint32_t>(action.bytes.size()));
      reply.insert(reply.end(), action.bytes.begin(), action.bytes.end());
      keep = io.WriteAll(reply.data(), reply.size());
    } else {
      if (action.kind == HostAction::kRaw) {
        io.WriteAll(action.bytes.data(), action.bytes.size());
      }
      keep = false;
    }
    if (!keep) break;
  }
  // Hang up. Unless the host is stopping (then Stop closes the handle), the
  // handle is closed here and forgotten; what was written stays readable
  // for the client until it has read it.
  std::lock_guard<std::mutex> hold(lock_);
  if (stopping_) return;
  CloseHandle(pipe);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), fd),
                     connections_.end());
}

}  // namespace svf::test
