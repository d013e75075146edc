// The adapter-host client: framing, encoding and checking of every message,
// one connection per process. Portable: it reaches the operating system only
// through transport.h and svf/platform.h.
#include "hostlink/client.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "hostlink/transport.h"
#include "svf/hostlink_wire.h"
#include "svf/hostlink.h"

namespace svf::hostlink {

namespace {

using plat::Handle;

// Request layouts (after the length word): the op, then its fields.
constexpr std::size_t kLengthWord = 4;
constexpr std::size_t kOpField = 4;
constexpr std::size_t kRegistryFixed = 4 + 2 + 2;  // root, n, m
constexpr std::size_t kOpenFixed = 4 + 2;          // access, n
constexpr std::size_t kIoctlFixed = 4 * 4;         // device, code, in, out
constexpr std::size_t kCloseFixed = 4;             // device
constexpr std::size_t kMaxText = 0xFFFF;           // u16 text lengths

// Connections of this process are numbered from 1 (their generation). A
// device handle is the generation of its connection in the upper 32 bits
// and the host's device number in the lower 32. Generations stay below 2^31,
// so no handle is kInvalidHandle, and above 0, so no handle is 0.
static_assert(sizeof(Handle) >= 8, "device handles need 64 bits");
constexpr std::uint32_t kMaxGeneration = 0x7FFFFFFFu;

Handle MakeDeviceHandle(std::uint32_t generation, std::uint32_t device) {
  return (static_cast<Handle>(generation) << 32) | device;
}
std::uint32_t HandleGeneration(Handle h) {
  return static_cast<std::uint32_t>(h >> 32);
}
std::uint32_t HandleDevice(Handle h) { return static_cast<std::uint32_t>(h); }

struct Link {
  std::mutex lock;               // held for every exchange
  Transport* transport = nullptr;
  std::uint32_t generation = 0;  // of the current or the last connection
  std::uint32_t process = 0;     // the process that made the connection
  bool used = false;             // an exchange has been made on it
  TimeLimits limits;             // of every exchange
};
// Not constinit: std::mutex has no constant initialiser with mingw-w64.
Link gLink;

// An owned byte buffer whose allocation failure is a result, not an
// exception. Small messages (every close and open, most registry reads)
// live inside it, so that they need no allocation at all: a device close
// in particular never fails for want of memory, which would leave the
// device open on the host.
class Buffer {
 public:
  bool Allocate(std::size_t n) {
    heap_.reset();
    if (n <= sizeof inline_) {
      size_ = n;
      return true;
    }
    heap_.reset(new (std::nothrow) std::uint8_t[n]);
    size_ = heap_ ? n : 0;
    return heap_ != nullptr;
  }
  std::uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInlineRoom = 96;
  std::uint8_t inline_[kInlineRoom];
  std::unique_ptr<std::uint8_t[]> heap_;
  std::size_t size_ = 0;
};

void DropLocked(Link& link) {
  if (link.transport != nullptr) TransportClose(link.transport);
  link.transport = nullptr;
}

// A connection made by another process (inherited through fork) is not
// ours to use: the host would see two processes' requests mixed.
bool OwnConnectionLocked(const Link& link) {
  return link.transport != nullptr &&
         link.process == plat::CurrentProcessId();
}

bool ConnectLocked(Link& link, Deadline deadline) {
  if (link.transport != nullptr && !OwnConnectionLocked(link)) {
    DropLocked(link);
  }
  if (link.transport != nullptr) return true;
  Transport* t = TransportConnect(deadline);
  if (t == nullptr) return false;
  link.transport = t;
  link.process = plat::CurrentProcessId();
  link.used = false;
  link.generation = link.generation >= kMaxGeneration ? 1 : link.generation + 1;
  return true;
}

enum class Outcome { kReply, kNoHost, kLost, kNoMemory, kTimedOut };

Outcome FromTransport(TransportResult r) {
  return r == TransportResult::kTimedOut ? Outcome::kTimedOut : Outcome::kLost;
}

// Sends one request (length word included) on the process's connection and
// receives one reply body of at most maxReply bytes, all within limitMs. A
// reply longer than that cannot be skipped safely, so it drops the
// connection, as does any transport failure and a host that lets the time
// limit pass (its late reply would be taken for the next one). resend: a
// request that could not be written on a connection that had already
// carried an exchange (a host that went away meanwhile) is written once
// more on a new connection, within the same limit. Called with link.lock
// held.
Outcome ExchangeLocked(Link& link, const std::uint8_t* request,
                       std::size_t requestSize, std::uint32_t maxReply,
                       bool resend, std::uint32_t limitMs, Buffer* reply) {
  const Deadline deadline = TransportClockMs() + limitMs;
  for (int attempt = 0;; ++attempt) {
    if (!ConnectLocked(link, deadline)) return Outcome::kNoHost;
    const bool wasUsed = link.used;
    link.used = true;
    const TransportResult written =
        TransportWrite(link.transport, request, requestSize, deadline);
    if (written == TransportResult::kDone) break;
    DropLocked(link);
    if (written == TransportResult::kTimedOut) return Outcome::kTimedOut;
    if (!resend || !wasUsed || attempt > 0) return Outcome::kLost;
  }
  std::uint8_t word[kLengthWord];
  TransportResult got = TransportRead(link.transport, word, sizeof word, deadline);
  if (got != TransportResult::kDone) {
    DropLocked(link);
    return FromTransport(got);
  }
  const std::uint32_t length = GetU32(word);
  if (length > kMaxMessage || length > maxReply) {
    DropLocked(link);
    return Outcome::kLost;
  }
  if (!reply->Allocate(length)) {
    DropLocked(link);  // the unread body would corrupt the next exchange
    return Outcome::kNoMemory;
  }
  if (length != 0) {
    got = TransportRead(link.transport, reply->data(), length, deadline);
    if (got != TransportResult::kDone) {
      DropLocked(link);
      return FromTransport(got);
    }
  }
  return Outcome::kReply;
}

std::uint32_t OutcomeError(Outcome outcome, std::uint32_t noHost) {
  switch (outcome) {
    case Outcome::kNoHost:
      return noHost;
    case Outcome::kNoMemory:
      return plat::kErrNotEnoughMemory;
    case Outcome::kTimedOut:
      return plat::kErrTimeout;
    default:
      return plat::kErrDeviceNotConnected;
  }
}

// Starts a request of the given body size (op included) in buf: the length
// word and the op. Returns false when the buffer cannot be had.
bool BeginRequest(Buffer* buf, std::size_t body, std::uint32_t op,
                  MessageWriter* w) {
  if (!buf->Allocate(kLengthWord + body)) return false;
  *w = MessageWriter(buf->data(), buf->size());
  w->U32(static_cast<std::uint32_t>(body));
  w->U32(op);
  return true;
}

}  // namespace

std::uint32_t RegistryRead(std::uint32_t root, const char* keyPath,
                           const char* valueName, std::uint32_t* type,
                           void* data, std::uint32_t* size) {
  if (size == nullptr || (data == nullptr && *size != 0)) {
    return plat::kErrInvalidParameter;
  }
  // A null key path names the root itself and a null value name the key's
  // default value, as for RegOpenKeyExA and RegQueryValueExA.
  if (keyPath == nullptr) keyPath = "";
  if (valueName == nullptr) valueName = "";
  const std::size_t n = std::strlen(keyPath);
  const std::size_t m = std::strlen(valueName);
  if (n > kMaxText || m > kMaxText) return plat::kErrInvalidParameter;

  Buffer request;
  MessageWriter w(nullptr, 0);
  if (!BeginRequest(&request, kOpField + kRegistryFixed + n + m,
                    kOpRegistryRead, &w)) {
    return plat::kErrNotEnoughMemory;
  }
  w.U32(root);
  w.U16(static_cast<std::uint16_t>(n));
  w.Bytes(keyPath, n);
  w.U16(static_cast<std::uint16_t>(m));
  w.Bytes(valueName, m);

  Buffer reply;
  Outcome outcome;
  {
    std::lock_guard<std::mutex> hold(gLink.lock);
    outcome = ExchangeLocked(gLink, request.data(), w.size(), kMaxMessage,
                             /*resend=*/true, gLink.limits.registryReadMs,
                             &reply);
  }
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrFileNotFound);
  }

  MessageReader r(reply.data(), reply.size());
  std::uint32_t status = 0, valueType = 0, valueSize = 0;
  if (!r.U32(&status) || !r.U32(&valueType) || !r.U32(&valueSize) ||
      r.remaining() != valueSize) {
    return plat::kErrDeviceNotConnected;
  }
  if (status != plat::kErrSuccess) return status;
  if (type != nullptr) *type = valueType;
  if (valueSize > *size) {
    *size = valueSize;
    return plat::kErrMoreData;
  }
  if (valueSize != 0) std::memcpy(data, r.Bytes(valueSize), valueSize);
  *size = valueSize;
  return plat::kErrSuccess;
}

std::uint32_t DeviceOpen(const char* path, std::uint32_t access,
                         Handle* device) {
  if (device == nullptr) return plat::kErrInvalidParameter;
  *device = plat::kInvalidHandle;
  if (path == nullptr) return plat::kErrInvalidParameter;
  const std::size_t n = std::strlen(path);
  if (n > kMaxText) return plat::kErrInvalidParameter;

  Buffer request;
  MessageWriter w(nullptr, 0);
  if (!BeginRequest(&request, kOpField + kOpenFixed + n, kOpDeviceOpen, &w)) {
    return plat::kErrNotEnoughMemory;
  }
  w.U32(access);
  w.U16(static_cast<std::uint16_t>(n));
  w.Bytes(path, n);

  Buffer reply;
  Outcome outcome;
  std::uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(gLink.lock);
    outcome = ExchangeLocked(gLink, request.data(), w.size(), kOpenReplySize,
                             /*resend=*/true, gLink.limits.deviceOpenMs,
                             &reply);
    generation = gLink.generation;  // the connection the reply came on
  }
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrFileNotFound);
  }

  MessageReader r(reply.data(), reply.size());
  std::uint32_t status = 0, number = 0;
  if (!r.U32(&status) || !r.U32(&number) || r.remaining() != 0) {
    return plat::kErrDeviceNotConnected;
  }
  if (status != plat::kErrSuccess) return status;
  *device = MakeDeviceHandle(generation, number);
  return plat::kErrSuccess;
}

std::uint32_t DeviceControl(Handle device, std::uint32_t code,
                            const void* in, std::uint32_t inLength,
                            void* out, std::uint32_t outLength,
                            std::uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (device == plat::kInvalidHandle || HandleGeneration(device) == 0) {
    return plat::kErrInvalidHandle;
  }
  if ((in == nullptr && inLength != 0) || (out == nullptr && outLength != 0)) {
    return plat::kErrInvalidParameter;
  }
  const std::size_t body = kOpField + kIoctlFixed + std::size_t{inLength};
  if (body > kMaxMessage) return plat::kErrInvalidParameter;

  // The request holds its own copy of the input, so in and out may be one
  // buffer.
  Buffer request;
  MessageWriter w(nullptr, 0);
  if (!BeginRequest(&request, body, kOpDeviceIoctl, &w)) {
    return plat::kErrNotEnoughMemory;
  }
  w.U32(HandleDevice(device));
  w.U32(code);
  w.U32(inLength);
  w.U32(outLength);
  w.Bytes(in, inLength);

  const std::uint64_t maxReply = std::uint64_t{kIoctlReplyHeader} + outLength;
  Buffer reply;
  Outcome outcome;
  {
    std::lock_guard<std::mutex> hold(gLink.lock);
    if (!OwnConnectionLocked(gLink) ||
        HandleGeneration(device) != gLink.generation) {
      return plat::kErrInvalidHandle;  // its connection is gone
    }
    outcome = ExchangeLocked(
        gLink, request.data(), w.size(),
        maxReply < kMaxMessage ? static_cast<std::uint32_t>(maxReply)
                               : kMaxMessage,
        /*resend=*/false, gLink.limits.deviceControlMs, &reply);
  }
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrDeviceNotConnected);
  }

  MessageReader r(reply.data(), reply.size());
  std::uint32_t status = 0, bytes = 0, n = 0;
  if (!r.U32(&status) || !r.U32(&bytes) || !r.U32(&n) ||
      r.remaining() != n || n > outLength || bytes > outLength) {
    return plat::kErrDeviceNotConnected;
  }
  if (status != plat::kErrSuccess) return status;
  if (n != 0) std::memcpy(out, r.Bytes(n), n);
  if (bytesReturned != nullptr) *bytesReturned = bytes;
  return plat::kErrSuccess;
}

void DeviceClose(Handle device) {
  if (device == plat::kInvalidHandle || HandleGeneration(device) == 0) return;
  Buffer request;
  MessageWriter w(nullptr, 0);
  if (!BeginRequest(&request, kOpField + kCloseFixed, kOpDeviceClose, &w)) {
    return;
  }
  w.U32(HandleDevice(device));
  Buffer reply;
  std::lock_guard<std::mutex> hold(gLink.lock);
  // A device of a lost connection was closed by the host with it.
  if (!OwnConnectionLocked(gLink) ||
      HandleGeneration(device) != gLink.generation) {
    return;
  }
  (void)ExchangeLocked(gLink, request.data(), w.size(), kCloseReplySize,
                       /*resend=*/false, gLink.limits.deviceCloseMs, &reply);
}

void Disconnect() {
  std::lock_guard<std::mutex> hold(gLink.lock);
  DropLocked(gLink);
}

std::uint32_t ExchangeMessage(const void* message, std::size_t length,
                              void* reply, std::uint32_t room,
                              std::uint32_t* replyLength) {
  if (replyLength != nullptr) *replyLength = 0;
  if (message == nullptr || (reply == nullptr && room != 0)) {
    return plat::kErrInvalidParameter;
  }
  std::lock_guard<std::mutex> hold(gLink.lock);
  const Deadline deadline =
      TransportClockMs() + gLink.limits.deviceControlMs;
  if (!ConnectLocked(gLink, deadline)) return plat::kErrFileNotFound;
  gLink.used = true;
  TransportResult r =
      TransportWrite(gLink.transport, message, length, deadline);
  std::uint8_t word[kLengthWord];
  if (r == TransportResult::kDone) {
    r = TransportRead(gLink.transport, word, sizeof word, deadline);
  }
  const std::uint32_t n = r == TransportResult::kDone ? GetU32(word) : 0;
  if (r == TransportResult::kDone && n > room) r = TransportResult::kFailed;
  // The body goes straight where the caller wants it.
  if (r == TransportResult::kDone && n != 0) {
    r = TransportRead(gLink.transport, reply, n, deadline);
  }
  if (r != TransportResult::kDone) {
    DropLocked(gLink);
    return OutcomeError(FromTransport(r), plat::kErrFileNotFound);
  }
  if (replyLength != nullptr) *replyLength = n;
  return plat::kErrSuccess;
}

TimeLimits SetTimeLimits(const TimeLimits& limits) {
  std::lock_guard<std::mutex> hold(gLink.lock);
  const TimeLimits previous = gLink.limits;
  gLink.limits = limits;
  return previous;
}

}  // namespace svf::hostlink
