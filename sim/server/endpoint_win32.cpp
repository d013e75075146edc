// The endpoint's streams on Windows: a named pipe, one instance per client,
// used with overlapped I/O so that a blocked read or wait can be abandoned
// when the server stops. This file holds only Win32 code;
// endpoint_posix.cpp is its POSIX twin.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostlink/hostlink.h"
#include "hostlink/spin.h"
#include "stream.h"

namespace svfsim::detail {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr DWORD kMaxChunk = 1u << 20;  // bytes per ReadFile/WriteFile
// How long a connect waits for a free instance while every one is busy,
// in all; and the pause between tries when the wait for one returns at
// once (Wine's does while the server has not yet made the next instance).
constexpr auto kBusyLimit = std::chrono::seconds(20);
constexpr DWORD kBusyWaitMs = 2000;  // for a free instance, per wait
constexpr DWORD kBusyPauseMs = 10;
constexpr const char kPipePrefix[] = "\\\\.\\pipe\\";

std::string Win32Text(DWORD e) { return "Win32 error " + std::to_string(e); }

// A wait's time-out for a deadline: INFINITE for none.
DWORD WaitMs(Deadline deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
          .count();
  if (left <= 0) return 0;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

class PipeStream final : public Stream {
 public:
  // Takes the pipe handle (opened for overlapped I/O).
  explicit PipeStream(HANDLE pipe, bool serverEnd)
      : pipe_(pipe),
        server_(serverEnd),
        io_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        abort_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeStream() override {
    CloseHandle(pipe_);
    if (io_) CloseHandle(io_);
    if (abort_) CloseHandle(abort_);
  }
  bool ok() const { return io_ != nullptr && abort_ != nullptr; }

  std::size_t ReadSome(void* data, std::size_t n, Deadline deadline,
                       bool* ended) override {
    return Read(data, n, deadline, ended, /*spin=*/false);
  }

  std::size_t ReadNext(void* data, std::size_t n, Deadline deadline,
                       bool* ended) override {
    return Read(data, n, deadline, ended, /*spin=*/true);
  }

  bool WriteAll(const void* data, std::size_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n != 0) {
      const DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
      DWORD k = 0, e = 0;
      if (!Transfer(true, const_cast<std::uint8_t*>(p), want, &k, &e,
                    kNoDeadline) ||
          k == 0) {
        return false;
      }
      p += k;
      n -= k;
    }
    return true;
  }

  void Abort() override { SetEvent(abort_); }

  void Finish() override {
    // No FlushFileBuffers: it would wait for a client that may never read.
    if (server_) DisconnectNamedPipe(pipe_);
  }

  // The user the client's token names, found by impersonating the client
  // for the moment it takes to open that token (ImpersonateNamedPipeClient
  // needs a message of the client's read first), compared with this
  // process's own.
  bool PeerIsOwnerOrRoot() override {
    if (!server_ || !ImpersonateNamedPipeClient(pipe_)) return false;
    HANDLE client = nullptr;
    const BOOL opened =
        OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &client);
    // Back to the server's own token before anything else: should that
    // fail, the thread must not serve on as the client.
    if (!RevertToSelf()) {
      if (opened) CloseHandle(client);
      return false;
    }
    if (!opened) return false;
    HANDLE own = nullptr;
    bool same = false;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) {
      TokenUserSid peer(client), self(own);
      same = peer.sid() != nullptr && self.sid() != nullptr &&
             (EqualSid(peer.sid(), self.sid()) ||
              IsWellKnownSid(peer.sid(), WinLocalSystemSid));
      CloseHandle(own);
    }
    CloseHandle(client);
    return same;
  }

 private:
  // The user SID of a token (TokenUser), or null when it cannot be read.
  class TokenUserSid {
   public:
    explicit TokenUserSid(HANDLE token) {
      DWORD size = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      if (size == 0 || size > sizeof buffer_) return;
      if (GetTokenInformation(token, TokenUser, buffer_, sizeof buffer_,
                              &size)) {
        sid_ = reinterpret_cast<TOKEN_USER*>(buffer_)->User.Sid;
      }
    }
    PSID sid() const { return sid_; }

   private:
    alignas(TOKEN_USER)
        std::uint8_t buffer_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    PSID sid_ = nullptr;
  };

  std::size_t Read(void* data, std::size_t n, Deadline deadline, bool* ended,
                   bool spin) {
    const DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
    DWORD k = 0, e = 0;
    if (Transfer(false, static_cast<std::uint8_t*>(data), want, &k, &e,
                 deadline, spin) &&
        k != 0) {
      return k;
    }
    if (ended) *ended = e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED;
    return 0;
  }

  // An overlapped read that is pending: looks whether it has completed,
  // without waiting, for the policy's budget (a completion there at the
  // first look tells nothing of the client's pace).
  void SpinOn() {
    const std::uint32_t budget = spin_.Budget();
    if (budget == 0) return;
    const auto start = Clock::now();
    const auto limit = std::chrono::nanoseconds(budget);
    for (unsigned turn = 1;; ++turn) {
      if (WaitForSingleObject(io_, 0) == WAIT_OBJECT_0) {
        if (turn > 1) {
          spin_.Caught(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(
                  Clock::now() - start)
                  .count()));
        }
        return;
      }
      if (Clock::now() - start >= limit) {
        spin_.Missed();
        return;
      }
    }
  }

  // One overlapped ReadFile or WriteFile, waited for unless Abort comes
  // first or the deadline passes (then the I/O is cancelled and the call
  // fails); spin: a pending read is first spun for (SpinOn).
  bool Transfer(bool write, std::uint8_t* p, DWORD n, DWORD* done, DWORD* error,
                Deadline deadline, bool spin = false) {
    if (WaitForSingleObject(abort_, 0) == WAIT_OBJECT_0) return false;
    OVERLAPPED ov{};
    ov.hEvent = io_;
    const BOOL started = write ? WriteFile(pipe_, p, n, nullptr, &ov)
                               : ReadFile(pipe_, p, n, nullptr, &ov);
    if (!started && GetLastError() != ERROR_IO_PENDING) {
      *error = GetLastError();
      return false;
    }
    if (!started && spin) SpinOn();
    HANDLE waits[2] = {io_, abort_};
    if (WaitForMultipleObjects(2, waits, FALSE, WaitMs(deadline)) !=
        WAIT_OBJECT_0) {
      CancelIoEx(pipe_, &ov);
      GetOverlappedResult(pipe_, &ov, done, TRUE);
      return false;
    }
    if (!GetOverlappedResult(pipe_, &ov, done, FALSE)) {
      *error = GetLastError();
      return false;
    }
    return true;
  }

  HANDLE pipe_;
  bool server_;
  HANDLE io_;
  HANDLE abort_;
  svf::hostlink::SpinPolicy spin_;
};

HANDLE CreateInstance(const std::string& name, bool first) {
  return CreateNamedPipeA(name.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                              (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                          nullptr);
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::string name, HANDLE first)
      : name_(std::move(name)),
        pending_(first),
        connected_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        interrupt_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeListener() override {
    if (pending_ != INVALID_HANDLE_VALUE) CloseHandle(pending_);
    if (connected_) CloseHandle(connected_);
    if (interrupt_) CloseHandle(interrupt_);
  }
  bool ok() const { return connected_ != nullptr && interrupt_ != nullptr; }

  std::unique_ptr<Stream> Accept(std::string* error) override {
    error->clear();
    for (;;) {
      if (WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0) return nullptr;
      if (pending_ == INVALID_HANDLE_VALUE) {
        pending_ = CreateInstance(name_, false);
        if (pending_ == INVALID_HANDLE_VALUE) {
          *error = "cannot create an instance of " + name_ + ": " +
                   Win32Text(GetLastError());
          return nullptr;
        }
      }
      OVERLAPPED ov{};
      ov.hEvent = connected_;
      bool connected = ConnectNamedPipe(pending_, &ov) != FALSE;
      if (!connected) {
        const DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (e == ERROR_NO_DATA) {
          DisconnectNamedPipe(pending_);  // came and went: serve the next
          continue;
        } else if (e != ERROR_IO_PENDING) {
          *error = "cannot wait for clients on " + name_ + ": " + Win32Text(e);
          return nullptr;
        }
      }
      if (!connected) {
        HANDLE waits[2] = {connected_, interrupt_};
        DWORD ignored = 0;
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) !=
            WAIT_OBJECT_0) {
          CancelIoEx(pending_, &ov);
          GetOverlappedResult(pending_, &ov, &ignored, TRUE);
          return nullptr;
        }
        if (!GetOverlappedResult(pending_, &ov, &ignored, FALSE)) {
          DisconnectNamedPipe(pending_);
          continue;
        }
      }
      auto stream = std::make_unique<PipeStream>(pending_, true);
      // The next instance waits at once, so that a client arriving while
      // this one is handed out finds the pipe busy at worst, never absent.
      // Should it fail, the next Accept tries again.
      pending_ = CreateInstance(name_, false);
      if (!stream->ok()) continue;  // no events: drop this client
      return stream;
    }
  }

  void Interrupt() override { SetEvent(interrupt_); }

 private:
  std::string name_;
  HANDLE pending_;  // the instance for the next client, or invalid
  HANDLE connected_;
  HANDLE interrupt_;
};

bool IsPipeName(const std::string& name) {
  const std::size_t n = sizeof kPipePrefix - 1;
  return name.size() > n && _strnicmp(name.c_str(), kPipePrefix, n) == 0;
}

}  // namespace

std::unique_ptr<Listener> Listen(const std::string& endpoint,
                                 std::string* error) {
  if (!IsPipeName(endpoint)) {
    *error = "\"" + endpoint + "\" is not a pipe name (\\\\.\\pipe\\NAME)";
    return nullptr;
  }
  // A pipe of that name that answers belongs to a live server. (Wine does
  // not refuse FILE_FLAG_FIRST_PIPE_INSTANCE when the name is taken, so
  // that flag alone does not tell.)
  // A taken name whose instances are all busy makes the wait time out.
  if (WaitNamedPipeA(endpoint.c_str(), 1) ||
      GetLastError() == ERROR_SEM_TIMEOUT) {
    *error = "another host already serves " + endpoint;
    return nullptr;
  }
  HANDLE first = CreateInstance(endpoint, true);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    *error = e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY
                 ? "another host already serves " + endpoint
                 : "cannot create pipe " + endpoint + ": " + Win32Text(e);
    return nullptr;
  }
  auto listener = std::make_unique<PipeListener>(endpoint, first);
  if (!listener->ok()) {
    *error = "cannot create events: " + Win32Text(GetLastError());
    return nullptr;
  }
  return listener;
}

std::unique_ptr<Stream> Connect(const std::string& endpoint,
                                std::string* error) {
  const auto limit = Clock::now() + kBusyLimit;
  for (;;) {
    HANDLE h =
        CreateFileA(endpoint.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto stream = std::make_unique<PipeStream>(h, false);
      if (!stream->ok()) {
        *error = "cannot create events: " + Win32Text(GetLastError());
        return nullptr;
      }
      return stream;
    }
    const DWORD e = GetLastError();
    if (e != ERROR_PIPE_BUSY || Clock::now() >= limit) {
      *error = "cannot connect to " + endpoint + ": " + Win32Text(e);
      return nullptr;
    }
    if (!WaitNamedPipeA(endpoint.c_str(), kBusyWaitMs)) Sleep(kBusyPauseMs);
  }
}

bool GetEnvironment(const char* name, std::string* value) {
  char small[512];
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  if (n < sizeof small) {
    value->assign(small, n);
    return true;
  }
  std::string big(n, '\0');
  n = GetEnvironmentVariableA(name, big.data(), n);
  big.resize(n);
  *value = big;
  return true;
}

std::string DefaultEndpointName() {
  std::string v;
  if (GetEnvironment(svf::hostlink::kHostEnv, &v) && !v.empty()) return v;
  return svf::hostlink::kDefaultPipeName;
}

std::string BuiltInEndpointName() { return svf::hostlink::kDefaultPipeName; }

std::string FreshEndpointName(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  return std::string(kPipePrefix) + "svfsim-" + tag + "-" +
         std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1));
}

void SetEnvironment(const char* name, const char* value) {
  SetEnvironmentVariableA(name, value);
  // The C runtime keeps its own copy, which getenv reads.
  const std::string assignment = std::string(name) + "=" + (value ? value : "");
  _putenv(assignment.c_str());
}

}  // namespace svfsim::detail
