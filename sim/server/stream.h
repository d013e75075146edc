// The byte streams under the endpoint server and the control client: a
// Unix-domain stream socket (endpoint_posix.cpp) or a named pipe
// (endpoint_win32.cpp). Exactly one of the two files is built. Framing and
// encoding live above this seam (server.cpp, control_client.cpp); a stream
// only moves bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace svfsim::detail {

// When a read gives up; kNoDeadline: never.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// One connection.
class Stream {
 public:
  virtual ~Stream() = default;  // closes the connection
  // Reads at least one and at most n (> 0) bytes, blocking until some have
  // come: their count. 0 on end of stream (*ended then set when given), on
  // an error, after Abort, or once `deadline` has passed with nothing
  // read; after a deadline the stream may have lost bytes and is of no
  // further use.
  virtual std::size_t ReadSome(void* data, std::size_t n, Deadline deadline,
                               bool* ended) = 0;
  // ReadSome of bytes that are likely to come soon (the next request of a
  // connection in the middle of a burst): before it sleeps, a stream may
  // look again for a bounded, adaptive while (hostlink/spin.h), never
  // longer than SpinPolicy::kMaxNs for one call.
  virtual std::size_t ReadNext(void* data, std::size_t n, Deadline deadline,
                               bool* ended) {
    return ReadSome(data, n, deadline, ended);
  }
  // Reads exactly n bytes, blocking, with ReadSome: false when it fails
  // first. *clean is set when the peer closed before the first byte.
  bool ReadAll(void* data, std::size_t n, bool* clean,
               Deadline deadline = kNoDeadline) {
    auto* p = static_cast<std::uint8_t*>(data);
    std::size_t got = 0;
    if (clean) *clean = false;
    while (got < n) {
      bool ended = false;
      const std::size_t k = ReadSome(p + got, n - got, deadline, &ended);
      if (k == 0) {
        if (ended && got == 0 && clean) *clean = true;
        return false;
      }
      got += k;
    }
    return true;
  }
  // Writes all n bytes. False when the peer went away or after Abort. Never
  // raises a signal.
  virtual bool WriteAll(const void* data, std::size_t n) = 0;
  // From any thread: makes a blocked or later read or write fail.
  virtual void Abort() = 0;
  // From the thread that uses the stream, when it is done with it: the peer
  // sees the connection end now (its reads fail) even though the stream is
  // destroyed later.
  virtual void Finish() = 0;
  // Server side, from the thread that uses the stream: whether the process
  // at the other end runs under this process's own account or root's
  // (POSIX: the credentials the socket took at connect; Windows: the user
  // of the pipe client's token, or LocalSystem; only once the client has
  // written). False when it cannot be told, and on the client side.
  virtual bool PeerIsOwnerOrRoot() = 0;
};

// The listening side of an endpoint.
class Listener {
 public:
  virtual ~Listener() = default;  // stops listening; removes a socket file
  // Waits for the next client. Null after Interrupt or on a failure that
  // ends listening (*error then says why; empty after Interrupt).
  virtual std::unique_ptr<Stream> Accept(std::string* error) = 0;
  // From any thread: makes a blocked or later Accept return null.
  virtual void Interrupt() = 0;
};

// Starts listening on an endpoint (socket path or pipe name). Null with
// *error on failure: another server is live there, the path cannot be
// created or bound, the name is too long, ...
std::unique_ptr<Listener> Listen(const std::string& endpoint,
                                 std::string* error);

// Connects to a served endpoint. Null with *error when nobody serves it.
std::unique_ptr<Stream> Connect(const std::string& endpoint,
                                std::string* error);

// The endpoint this process's library would use: SVFHBA_HOST, else the
// platform's default.
std::string DefaultEndpointName();
// The platform's default alone.
std::string BuiltInEndpointName();
// A name no other process or earlier call uses, for a host inside a test.
std::string FreshEndpointName(const std::string& tag);
// Sets or (value null) removes an environment variable of this process so
// that getenv and the OS's own environment both see it.
void SetEnvironment(const char* name, const char* value);
// The variable's current value; false when unset.
bool GetEnvironment(const char* name, std::string* value);

}  // namespace svfsim::detail
