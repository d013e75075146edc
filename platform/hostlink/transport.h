// The byte stream under the adapter-host client: one connection to the
// endpoint, carrying the messages of docs/adapter-host-protocol.md. Each
// back-end that uses the client implements these functions once
// (platform/posix/hostlink_transport_posix.cpp: a Unix-domain stream socket;
// platform/win32/hostlink_transport_simhost.cpp: a named pipe). The client in
// platform/hostlink/client.cpp does all framing, encoding and checking; a
// transport only moves bytes.
//
// What an implementation must do:
//  - TransportConnect: open a new connection to the endpoint that the
//    environment variable SVFHBA_HOST names (svf::hostlink::kHostEnv), or,
//    when it is unset or empty, to the back-end's default
//    (kDefaultSocketPath on POSIX, kDefaultPipeName on Windows). Read the
//    variable at every call: a process may be pointed at another host
//    between connections. Return null when no host answers (no such socket
//    or pipe, refused, name too long), when the deadline passes before the
//    connection is made (a host whose every instance or whose backlog is
//    busy), or on any other failure, including a failed allocation. It
//    must not wait for a host that does not exist.
//  - TransportWrite: write all `length` bytes, retrying short writes and
//    interrupted calls, until the deadline. kFailed when the connection
//    failed or the peer went away, kTimedOut when the deadline passed
//    first. Never raise a signal (no SIGPIPE) and never throw.
//  - TransportReadSome: read at least `minimum` and at most `maximum`
//    bytes (minimum <= maximum) and write how many to *got: block until
//    `minimum` have arrived or the deadline passes (kTimedOut), then take
//    whatever more has arrived up to `maximum` without waiting for it.
//    kFailed on end of stream, on error, or when fewer than `minimum`
//    bytes arrive before the peer closes. A `minimum` of 0 reads nothing.
//    Never writes beyond `maximum` bytes of `data`. The client reads a
//    reply's length word and the fixed fields behind it so in one system
//    call where they arrive together; TransportRead (below, the same for
//    all back-ends) reads exactly `length` bytes with it.
//  - A read that finds nothing yet may spin before it sleeps, for the
//    bounded, adaptive budget of hostlink/spin.h (at most
//    SpinPolicy::kMaxNs per call), and never otherwise: a connection
//    with no exchange in flight costs no processor time. No poll or
//    other wait comes before a read that can itself wait.
//  - After kTimedOut the connection is in an unknown state: the client
//    closes it, and nothing else is done with it.
//  - TransportClose: release the connection and the Transport itself.
//    Closing must affect only this process's use of the connection (no
//    shutdown of a stream that another process may share after fork).
//  - TransportClockMs: milliseconds of a clock that only goes forward
//    (not the time of day), from which the client computes deadlines.
//  - The client calls Write, Read and Close of one Transport from one
//    thread at a time (it holds its own lock around every exchange), so an
//    implementation needs no locking of its own. Different Transports are
//    independent.
//  - No function may throw, print, or keep a reference to the caller's
//    buffers after it returns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svf::hostlink {

struct Transport;  // defined by the back-end

enum class TransportResult { kDone, kFailed, kTimedOut };

// A point in time of TransportClockMs by which a call must be done.
using Deadline = std::uint64_t;

std::uint64_t TransportClockMs();
Transport* TransportConnect(Deadline deadline);
TransportResult TransportWrite(Transport* connection, const void* data,
                               std::size_t length, Deadline deadline);
TransportResult TransportReadSome(Transport* connection, void* data,
                                  std::size_t minimum, std::size_t maximum,
                                  Deadline deadline, std::size_t* got);
// The same for exactly `length` bytes, for every back-end.
inline TransportResult TransportRead(Transport* connection, void* data,
                                     std::size_t length, Deadline deadline) {
  std::size_t got = 0;
  return TransportReadSome(connection, data, length, length, deadline, &got);
}
void TransportClose(Transport* connection);

}  // namespace svf::hostlink
