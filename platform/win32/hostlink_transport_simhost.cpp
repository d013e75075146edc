// The adapter-host transport of the simulated-host DLL: a named pipe,
// \\.\pipe\svfhba-host unless SVFHBA_HOST names another. Byte mode both
// ways; the client above does all framing.
#include <windows.h>

#include <new>

#include "hostlink/transport.h"
#include "svf/hostlink.h"

namespace svf::hostlink {

struct Transport {
  HANDLE pipe;
};

namespace {

// Longer than any pipe name Windows accepts (256 characters).
constexpr DWORD kNameRoom = 512;
// How long a connection waits for an instance of a pipe whose instances are
// all busy (the host exists but serves others), in total.
constexpr DWORD kBusyWaitMs = 10000;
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

}  // namespace

Transport* TransportConnect() {
  char name[kNameRoom];
  if (!PipeName(name)) return nullptr;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (DWORD waited = 0;;) {
    // Identification only: the host may learn who we are but not act as us.
    pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    // Any error but a busy pipe means there is no host to wait for.
    if (GetLastError() != ERROR_PIPE_BUSY || waited >= kBusyWaitMs) {
      return nullptr;
    }
    if (!WaitNamedPipeA(name, kBusyRetryMs) &&
        GetLastError() != ERROR_SEM_TIMEOUT) {
      return nullptr;
    }
    waited += kBusyRetryMs;
  }
  // SVFHBA_HOST could name a file or a device; only a pipe is a host.
  if (GetFileType(pipe) != FILE_TYPE_PIPE) {
    CloseHandle(pipe);
    return nullptr;
  }
  Transport* t = new (std::nothrow) Transport{pipe};
  if (t == nullptr) CloseHandle(pipe);
  return t;
}

bool TransportWrite(Transport* connection, const void* data,
                    std::size_t length) {
  if (connection == nullptr) return false;
  const char* p = static_cast<const char*>(data);
  while (length != 0) {
    const DWORD piece =
        static_cast<DWORD>(length < kMaxPiece ? length : kMaxPiece);
    DWORD written = 0;
    if (!WriteFile(connection->pipe, p, piece, &written, nullptr) ||
        written == 0) {
      return false;
    }
    p += written;
    length -= written;
  }
  return true;
}

bool TransportRead(Transport* connection, void* data, std::size_t length) {
  if (connection == nullptr) return false;
  char* p = static_cast<char*>(data);
  while (length != 0) {
    const DWORD piece =
        static_cast<DWORD>(length < kMaxPiece ? length : kMaxPiece);
    DWORD got = 0;
    // A host that writes messages fills a read only up to the end of each:
    // ERROR_MORE_DATA then means the rest follows.
    if (!ReadFile(connection->pipe, p, piece, &got, nullptr) &&
        GetLastError() != ERROR_MORE_DATA) {
      return false;  // ERROR_BROKEN_PIPE: the host went away
    }
    if (got > piece) return false;
    p += got;
    length -= got;
  }
  return true;
}

void TransportClose(Transport* connection) {
  if (connection == nullptr) return;
  CloseHandle(connection->pipe);
  delete connection;
}

}  // namespace svf::hostlink
