// The library's client of the adapter-host endpoint
// (docs/adapter-host-protocol.md). A back-end that reaches the registry and
// the devices through a host implements the matching functions of
// include/svf/platform.h by calling these; their contracts are the ones
// written there (RegistryRead, DeviceOpen, DeviceControl, DeviceClose).
//
// A small pool of connections per process, shared by its threads: each
// exchange (a request and its reply) has one connection to itself, so it
// is never interleaved with another thread's, and threads have requests in
// flight at once. The first connection is made on the first call that
// needs one (and again on the first call after it was lost); it asks the
// host for the token of its devices (op 5), and a further connection, made
// when every other is busy, joins them with it. A host that answers op 5
// with a non-zero status keeps the process to one connection, on which the
// threads take turns. A request that could not even be sent on a
// connection that had been idle is sent once more on a fresh one, so a
// host that restarts between calls costs nothing for registry reads and
// device opens.
//
// Device handles carry the group of connections they were opened on (the
// first and those that joined it; its generation, DeviceGeneration). A
// lost connection ends its whole group (the host closes the group's
// devices when its last connection ends): their controls then fail with
// kErrDeviceNotConnected, from the call during which the connection broke
// on, for good; a value that no open handed out fails with
// kErrInvalidHandle. Handles are never kInvalidHandle and never 0.
//
// Replies: a device control's output and a registry value are read from
// the connection straight into the caller's buffer (or the caller's two
// buffers of a split control) once the reply's fixed fields have been
// checked; nothing is allocated for an exchange whose
// request (fixed fields and texts) fits 512 bytes, and a control's larger
// input is sent from the caller's buffer as it stands.
//
// Time limits: every exchange (connecting when needed, sending the request,
// receiving the whole reply) must be done within the limit of its op
// (TimeLimits below). A host that lets the limit pass fails the call with
// kErrTimeout (1460, ERROR_TIMEOUT) and loses the connection: its late
// reply would be taken for the reply of the next request. The limits of
// registry reads, opens and closes are a few seconds; a device control's
// is longer than the 30-second time-out that a driver request gives the
// driver itself, so that a slow but working driver is never cut off.
//
// A silent host: once an exchange has let its limit pass, the host counts
// as silent and its group of connections ends. For the quiet time after
// that (a second) every exchange that needs a connection fails at once
// with kErrTimeout, without trying one; the first after it connects, and
// the connection's first exchange (op 5, which every host answers) is the
// probe: answered within the probe's limit (a second), the host counts as
// answering again and the exchange goes on; not answered, the exchange
// fails with kErrTimeout and another quiet time begins. So a call of many
// exchanges against a host that accepts connections and never answers
// costs its first exchange's limit and at most a probe, not a limit for
// each exchange.
//
// Errors: with no host at all, registry reads and device opens fail with
// kErrFileNotFound (a connect that runs out of time, to a host whose
// backlog stays full, counts as a time-out). A reply that is short, longer than
// the message limit, or inconsistent with its own fields (a successful device
// control that counts more output bytes than it carries, for one) fails the
// call with kErrDeviceNotConnected and nothing of it reaches the caller's
// buffers (but for a reply cut off in the middle of its data, whose first part
// may be there); a reply whose framing cannot be trusted any more also
// drops the connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "svf/platform.h"

namespace svf::hostlink {

std::uint32_t RegistryRead(std::uint32_t root, const char* keyPath,
                           const char* valueName, std::uint32_t* type,
                           void* data, std::uint32_t* size);
std::uint32_t DeviceOpen(const char* path, std::uint32_t access,
                         plat::Handle* device);
std::uint32_t DeviceControl(plat::Handle device, std::uint32_t code,
                            const void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength,
                            std::uint32_t* bytesReturned);
// The output's first `split` bytes are read into out and the rest straight
// into tail; out is never written beyond split.
std::uint32_t DeviceControlSplit(plat::Handle device, std::uint32_t code,
                                 const void* in, std::uint32_t inLength,
                                 void* out, std::uint32_t outLength,
                                 std::uint32_t split, void* tail,
                                 std::uint32_t* bytesReturned);
void DeviceClose(plat::Handle device);
// The generation of the group of connections a device was opened on:
// groups of the process are numbered from 1 as they are made, so devices
// of a later group (made again after a loss, perhaps to a restarted host)
// have another. 0 for kInvalidHandle.
std::uint32_t DeviceGeneration(plat::Handle device);

// Closes the process's connection, if any (its devices go with it), and
// forgets that the host was silent. The next call connects again.
void Disconnect();

// For measuring the client against its own connection (the benchmarks):
// sends one complete message (its length word first) on a connection of
// the pool (the first when it is free), connecting first when there is
// none, and
// receives the reply's body into reply (room bytes), *replyLength its
// length. Returns 0, or what a registry read would give in its place (2
// without a host, 1167 for a lost connection or a reply longer than room,
// 1460 past the limit of a device control, 8 for want of memory). Nothing
// of the message is checked: device numbers in it are this connection's.
std::uint32_t ExchangeMessage(const void* message, std::size_t length,
                              void* reply, std::uint32_t room,
                              std::uint32_t* replyLength);

// The time limit of one exchange of each op, in milliseconds, and those of
// a silent host: how long a probe of whether it answers again may take,
// and how long after the silence began, or after a probe that got no
// answer, every exchange that needs a new connection fails at once.
struct TimeLimits {
  std::uint32_t registryReadMs = 5000;
  std::uint32_t deviceOpenMs = 5000;
  std::uint32_t deviceControlMs = 40000;
  std::uint32_t deviceCloseMs = 5000;
  std::uint32_t probeMs = 1000;
  std::uint32_t quietMs = 1000;
};

// Replaces the limits of every later exchange and returns the previous
// ones. Only tests and tools call it (the library keeps the defaults).
TimeLimits SetTimeLimits(const TimeLimits& limits);

}  // namespace svf::hostlink
