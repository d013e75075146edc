// One request of the endpoint, decoded, checked and answered: ops 1 to 4
// of docs/adapter-host-protocol.md by the host's device face, the control
// ops of svfsim/control.h by its control face. Transport-free, so tests can
// drive it with bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "svfsim/host.h"
#include "wire.h"

namespace svfsim::detail {

struct RequestContext {
  // Where the requests go: ops 1 to 4 to the device face, the control ops
  // to the control face (of the same host, or with a wrapper of its device
  // face in front).
  DeviceFace* devices = nullptr;
  ControlFace* control = nullptr;
  std::uint64_t connection = 0;  // the device face's connection id
  // Replaces the served host (control op "load topology"); may be empty,
  // then the op is refused.
  std::function<bool(std::shared_ptr<Host>, std::string*)> replaceHost;
  // Whether the control op "stop" may be answered with success.
  bool canStop = false;
  // Op 5: with token 0 gives the token of the connection's device group,
  // otherwise makes the connection a member of the group with that token;
  // returns the reply's status and sets *token. May be empty: the op is
  // then unknown (status 50), as to a host that has not got it.
  std::function<std::uint32_t(std::uint64_t, std::uint64_t*)> join;
  // Whether the client may send control ops (op 100 and above): only the
  // host's own account and root may. Empty: none may; every control op is
  // then answered with status 5 (ERROR_ACCESS_DENIED).
  std::function<bool()> mayControl;
  // Set by HandleRequest when it accepted that op: the caller acts on it
  // once the reply is sent.
  mutable bool stopRequested = false;
};

// The Win32 codes the server itself answers with.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusFileNotFound = 2;
inline constexpr std::uint32_t kStatusAccessDenied = 5;
inline constexpr std::uint32_t kStatusNotEnoughMemory = 8;
inline constexpr std::uint32_t kStatusInvalidData = 13;
inline constexpr std::uint32_t kStatusGenFailure = 31;
inline constexpr std::uint32_t kStatusNotSupported = 50;
// ERROR_REQ_NOT_ACCEP: a connection beyond the server's cap.
inline constexpr std::uint32_t kStatusNoMoreConnections = 71;
inline constexpr std::uint32_t kStatusInvalidParameter = 87;
inline constexpr std::uint32_t kStatusMoreData = 234;
inline constexpr std::uint32_t kStatusInternalError = 1359;

// Answers one request body (the bytes after its length word; at least the
// op). Returns the whole reply, length word included. Never throws: a
// failure inside the Host (an allocation) becomes the op's reply with
// status 8.
wire::Bytes HandleRequest(const RequestContext& context,
                          const std::uint8_t* body, std::size_t size);

// The reply to a request too short to hold an op: u32 length 4, status 87.
wire::Bytes UnframedReply();

// The reply of op `op` with a status other than 0: the status and the op's
// fixed reply fields as zeros, as every refusal of that op is answered.
// May throw std::bad_alloc.
wire::Bytes RefusalReply(std::uint32_t op, std::uint32_t status);

}  // namespace svfsim::detail
