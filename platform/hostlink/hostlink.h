// The adapter-host endpoint: how the library reaches the registry and the
// devices of a host it cannot open directly (the POSIX back-end, and the
// simulated-host build of the Windows library). The wire format is
// documented in docs/adapter-host-protocol.md and must stay stable: any
// independent host may serve the library.
//
// Framing: every message is `u32 length` (the number of bytes that follow)
// and then the message body. All integers are little-endian.
#pragma once

#include <cstdint>

namespace svf::hostlink {

// Environment variable naming the endpoint, and its defaults.
inline constexpr const char* kHostEnv = "SVFHBA_HOST";
inline constexpr const char* kDefaultSocketPath = "/run/svfhba/host.sock";
inline constexpr const char* kDefaultPipeName = "\\\\.\\pipe\\svfhba-host";

// Operations. Ops at and above kFirstHostOp belong to a particular host
// (the simulator's control ops); the library never sends them.
enum Op : std::uint32_t {
  kOpRegistryRead = 1,  // u32 root, u16 n, key[n], u16 m, value[m]
                        //   -> u32 status, u32 type, u32 size, data[size]
  kOpDeviceOpen = 2,    // u32 access, u16 n, path[n]
                        //   -> u32 status, u32 device
  kOpDeviceIoctl = 3,   // u32 device, u32 code, u32 inLength,
                        //   u32 outLength, in[inLength]
                        //   -> u32 status, u32 bytesReturned, u32 n, out[n]
  kOpDeviceClose = 4,   // u32 device -> u32 status
  kOpJoin = 5,          // u32 tokenLow, u32 tokenHigh
                        //   -> u32 status, u32 tokenLow, u32 tokenHigh
  kFirstHostOp = 100,
};

// The largest message either side accepts (length word excluded). The
// biggest library request is an ioctl of 116 + 176136 bytes.
inline constexpr std::uint32_t kMaxMessage = 16u * 1024u * 1024u;

// Fixed sizes of the replies' leading fields.
inline constexpr std::uint32_t kRegistryReplyHeader = 12;  // status,type,size
inline constexpr std::uint32_t kOpenReplySize = 8;         // status, device
inline constexpr std::uint32_t kIoctlReplyHeader = 12;     // status,bytes,n
inline constexpr std::uint32_t kCloseReplySize = 4;        // status
inline constexpr std::uint32_t kJoinReplySize = 12;        // status, token

}  // namespace svf::hostlink
