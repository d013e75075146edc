// The adapter-host transport of the simulated-host DLL: a named pipe,
// \\.\pipe\svfhba-host unless SVFHBA_HOST names another. Byte mode both
// ways; the client above does all framing. The pipe is opened for
// overlapped I/O, so that every read and write waits no longer than the
// exchange's deadline. A read of a reply that has not come yet looks at
// its completion for a bounded, adaptive while (hostlink/spin.h) before
// it sleeps in the wait.
#include <windows.h>

#include <new>

#include "hostlink/hostlink.h"
#include "hostlink/spin.h"
#include "hostlink/transport.h"

namespace svf::hostlink {

struct Transport {
  HANDLE pipe;
  HANDLE done;  // manual-reset event of the one overlapped operation
  SpinPolicy spin;
};

namespace {

// Longer than any pipe name Windows accepts (256 characters).
constexpr DWORD kNameRoom = 512;
// How long one wait for a free instance of a pipe whose instances are all
// busy (the host exists but serves others) lasts, at most.
constexpr DWORD kBusyRetryMs = 500;
// Pieces of a long transfer, so that a length never overflows a DWORD.
constexpr std::size_t kMaxPiece = 1u << 20;

// The pipe name from the environment, or the default; false when the
// variable's value does not fit.
bool PipeName(char (&name)[kNameRoom]) {
  const DWORD n = GetEnvironmentVariableA(kHostEnv, name, kNameRoom);
  if (n >= kNameRoom) return false;
  if (n == 0) {
    // Unset or empty.
    lstrcpynA(name, kDefaultPipeName, static_cast<int>(kNameRoom));
  }
  return true;
}

DWORD RemainingMs(Deadline deadline) {
  const std::uint64_t now = TransportClockMs();
  if (now >= deadline) return 0;
  const std::uint64_t left = deadline - now;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

// The performance counter in nanoseconds.
std::uint64_t NowNs() {
  static const std::uint64_t perSecond = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? static_cast<std::uint64_t>(f.QuadPart) : 1;
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  const auto ticks = static_cast<std::uint64_t>(c.QuadPart);
  return ticks / perSecond * 1000000000u +
         ticks % perSecond * 1000000000u / perSecond;
}

// An overlapped read that is pending: looks whether it has completed,
// without waiting, for the policy's budget (a completion there at the
// first look tells nothing of the host's pace).
void SpinOn(Transport* t) {
  const std::uint32_t budget = t->spin.Budget();
  if (budget == 0) return;
  const std::uint64_t start = NowNs();
  for (unsigned turn = 1;; ++turn) {
    if (WaitForSingleObject(t->done, 0) == WAIT_OBJECT_0) {
      if (turn > 1) t->spin.Caught(NowNs() - start);
      return;
    }
    if (NowNs() - start >= budget) {
      t->spin.Missed();
      return;
    }
  }
}

// Runs one overlapped read or write to its end, or cancels it when the
// deadline passes first. *moved: the bytes transferred.
TransportResult Complete(Transport* t, BOOL started, OVERLAPPED* ov,
                         Deadline deadline, DWORD* moved) {
  if (!started) {
    const DWORD e = GetLastError();
    // A host that writes messages fills a read only up to the end of each:
    // ERROR_MORE_DATA then means the rest follows.
    if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) {
      return TransportResult::kFailed;  // ERROR_BROKEN_PIPE: the host left
    }
  }
  if (WaitForSingleObject(t->done, RemainingMs(deadline)) != WAIT_OBJECT_0) {
    CancelIo(t->pipe);
    DWORD ignored = 0;
    // Waits for the cancellation, so that nothing is written into the
    // caller's buffer after the call returns.
    (void)GetOverlappedResult(t->pipe, ov, &ignored, TRUE);
    return TransportResult::kTimedOut;
  }
  if (!GetOverlappedResult(t->pipe, ov, moved, FALSE) &&
      GetLastError() != ERROR_MORE_DATA) {
    return TransportResult::kFailed;
  }
  return TransportResult::kDone;
}

}  // namespace

std::uint64_t TransportClockMs() { return GetTickCount64(); }

Transport* TransportConnect(Deadline deadline) {
  char name[kNameRoom];
  if (!PipeName(name)) return nullptr;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: the host may learn who we are but not act as us.
    pipe = CreateFileA(
        name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    // Any error but a busy pipe means there is no host to wait for.
    const DWORD left = RemainingMs(deadline);
    if (GetLastError() != ERROR_PIPE_BUSY || left == 0) return nullptr;
    if (!WaitNamedPipeA(name, left < kBusyRetryMs ? left : kBusyRetryMs) &&
        GetLastError() != ERROR_SEM_TIMEOUT) {
      return nullptr;
    }
  }
  // SVFHBA_HOST could name a file or a device; only a pipe is a host.
  if (GetFileType(pipe) != FILE_TYPE_PIPE) {
    CloseHandle(pipe);
    return nullptr;
  }
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Transport* t =
      done != nullptr ? new (std::nothrow) Transport{pipe, done, {}} : nullptr;
  if (t == nullptr) {
    if (done != nullptr) CloseHandle(done);
    CloseHandle(pipe);
  }
  return t;
}

TransportResult TransportWrite(Transport* connection, const void* data,
                               std::size_t length, Deadline deadline) {
  if (connection == nullptr) return TransportResult::kFailed;
  const char* p = static_cast<const char*>(data);
  while (length != 0) {
    const DWORD piece =
        static_cast<DWORD>(length < kMaxPiece ? length : kMaxPiece);
    OVERLAPPED ov{};
    ov.hEvent = connection->done;
    ResetEvent(connection->done);
    DWORD written = 0;
    const BOOL started = WriteFile(connection->pipe, p, piece, nullptr, &ov);
    const TransportResult r =
        Complete(connection, started, &ov, deadline, &written);
    if (r != TransportResult::kDone) return r;
    if (written == 0 || written > piece) return TransportResult::kFailed;
    p += written;
    length -= written;
  }
  return TransportResult::kDone;
}

// A read of a byte-mode pipe completes with what has arrived, up to the
// room it is given.
TransportResult TransportReadSome(Transport* connection, void* data,
                                  std::size_t minimum, std::size_t maximum,
                                  Deadline deadline, std::size_t* got) {
  *got = 0;
  if (connection == nullptr) return TransportResult::kFailed;
  char* p = static_cast<char*>(data);
  std::size_t have = 0;
  while (have < minimum) {
    const std::size_t room = maximum - have;
    const DWORD piece = static_cast<DWORD>(room < kMaxPiece ? room : kMaxPiece);
    OVERLAPPED ov{};
    ov.hEvent = connection->done;
    ResetEvent(connection->done);
    DWORD n = 0;
    const BOOL started =
        ReadFile(connection->pipe, p + have, piece, nullptr, &ov);
    if (!started) {
      // Complete tells the error; the spin keeps it.
      const DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) SpinOn(connection);
      SetLastError(e);
    }
    const TransportResult r = Complete(connection, started, &ov, deadline, &n);
    if (r != TransportResult::kDone) return r;
    if (n > piece) return TransportResult::kFailed;
    if (n == 0 && RemainingMs(deadline) == 0) return TransportResult::kTimedOut;
    have += n;
  }
  *got = have;
  return TransportResult::kDone;
}

void TransportClose(Transport* connection) {
  if (connection == nullptr) return;
  CloseHandle(connection->pipe);
  CloseHandle(connection->done);
  delete connection;
}

}  // namespace svf::hostlink
