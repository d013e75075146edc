// The byte stream under the adapter-host client: one connection to the
// endpoint, carrying the messages of docs/adapter-host-protocol.md. Each
// back-end that uses the client implements these four functions once
// (platform/posix/hostlink_transport_posix.cpp: a Unix-domain stream socket;
// platform/win32/hostlink_transport_win32.cpp: a named pipe). The client in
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
//    or pipe, refused, name too long) or on any other failure, including a
//    failed allocation. It may block while the connection is being made,
//    but not wait for a host that does not exist.
//  - TransportWrite: write all `length` bytes, retrying short writes and
//    interrupted calls. Return false when the connection failed or the peer
//    went away. Never raise a signal (no SIGPIPE) and never throw.
//  - TransportRead: read exactly `length` bytes, blocking until they have
//    all arrived. Return false on end of stream, on error, or when fewer
//    bytes arrive before the peer closes. Never writes beyond `length`
//    bytes of `data`.
//  - TransportClose: release the connection and the Transport itself.
//    Closing must affect only this process's use of the connection (no
//    shutdown of a stream that another process may share after fork).
//  - The client calls Write, Read and Close of one Transport from one
//    thread at a time (it holds its own lock around every exchange), so an
//    implementation needs no locking of its own. Different Transports are
//    independent.
//  - No function may throw, print, or keep a reference to the caller's
//    buffers after it returns.
#pragma once

#include <cstddef>

namespace svf::hostlink {

struct Transport;  // defined by the back-end

Transport* TransportConnect();
bool TransportWrite(Transport* connection, const void* data,
                    std::size_t length);
bool TransportRead(Transport* connection, void* data, std::size_t length);
void TransportClose(Transport* connection);

}  // namespace svf::hostlink
