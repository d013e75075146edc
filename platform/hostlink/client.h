// The library's client of the adapter-host endpoint
// (docs/adapter-host-protocol.md). A back-end that reaches the registry and
// the devices through a host implements the matching functions of
// include/svf/platform.h by calling these; their contracts are the ones
// written there (RegistryRead, DeviceOpen, DeviceControl, DeviceClose).
//
// One connection per process, shared by its threads: every request and its
// reply are exchanged under one lock, so they are never interleaved with
// another thread's. The connection is made on the first call that needs it
// and again on the first call after it was lost; a request that could not
// even be sent on a connection that had been idle is sent once more on a
// fresh one, so a host that restarts between calls costs nothing for
// registry reads and device opens.
//
// Device handles carry the connection they were opened on. A lost
// connection takes its devices with it (the host closes them): their
// controls then fail with kErrInvalidHandle, or kErrDeviceNotConnected for
// the call during which the connection broke. Handles are never
// kInvalidHandle and never 0.
//
// Errors: with no host at all, registry reads and device opens fail with
// kErrFileNotFound. A reply that is short, longer than the message limit,
// or inconsistent with its own fields fails the call with
// kErrDeviceNotConnected and nothing of it reaches the caller's buffers; a
// reply whose framing cannot be trusted any more also drops the connection.
#pragma once

#include <cstdint>

#include "svf/platform.h"

namespace svf::hostlink {

std::uint32_t RegistryRead(std::uint32_t root, const char* keyPath,
                           const char* valueName, std::uint32_t* type,
                           void* data, std::uint32_t* size);
std::uint32_t DeviceOpen(const char* path, std::uint32_t access,
                         plat::Handle* device);
std::uint32_t DeviceControl(plat::Handle device, std::uint32_t code,
                            const void* in, std::uint32_t inLength,
                            void* out, std::uint32_t outLength,
                            std::uint32_t* bytesReturned);
void DeviceClose(plat::Handle device);

// Closes the process's connection, if any (its devices go with it). The
// next call connects again.
void Disconnect();

}  // namespace svf::hostlink
