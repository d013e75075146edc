// The adapter-host client: framing, encoding and checking of every message,
// and the process's small pool of connections. Portable: it reaches the
// operating system only through transport.h and svf/platform.h.
#include "hostlink/client.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "hostlink/transport.h"
#include "hostlink/hostlink_wire.h"
#include "hostlink/hostlink.h"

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
constexpr std::size_t kJoinFixed = 4 + 4;          // token low, high
constexpr std::size_t kMaxText = 0xFFFF;           // u16 text lengths
constexpr std::size_t kStatusField = 4;

// A request up to this size (length word included) is built on the stack
// and sent in one piece; a control's larger input is sent straight from
// the caller's buffer behind its fixed fields.
constexpr std::size_t kSmallRequest = 512;
// What a reply's bytes that nobody wants are read into, a piece at a time.
constexpr std::size_t kDrainRoom = 256;
// The most fixed reply fields of any op (registry read, device control).
constexpr std::uint32_t kMaxFixed = 12;
// The most bytes of a reply's body read together with its length word,
// when they have arrived with it: the fixed fields and as much of the data
// behind them as the caller may take, so that a reply of up to this size
// (with its length word) costs one read.
constexpr std::uint32_t kMaxAhead = 4096 - kLengthWord;
// A control of the platform's largest lengths fits a message both ways.
static_assert(kOpField + kIoctlFixed + plat::kMaxDeviceControl <= kMaxMessage &&
              kIoctlReplyHeader + plat::kMaxDeviceControl <= kMaxMessage);
static_assert(kRegistryReplyHeader <= kMaxFixed &&
              kIoctlReplyHeader <= kMaxFixed && kOpenReplySize <= kMaxFixed &&
              kCloseReplySize <= kMaxFixed && kMaxFixed <= kMaxAhead);

// The connections of the pool. The first starts every group: the host's
// devices of the process belong to it, and the others join them (op 5)
// when the host can, so that up to this many requests are in flight at
// once; with a host that cannot, the first is the process's only one.
constexpr std::size_t kPoolSize = 4;

// A group of connections is numbered from 1 (its generation). A device
// handle is the generation of its group in the upper 32 bits and the
// host's device number in the lower 32. Generations stay below 2^31, so no
// handle is kInvalidHandle, and above 0, so no handle is 0.
static_assert(sizeof(Handle) >= 8, "device handles need 64 bits");
constexpr std::uint32_t kMaxGeneration = 0x7FFFFFFFu;

Handle MakeDeviceHandle(std::uint32_t generation, std::uint32_t device) {
  return (static_cast<Handle>(generation) << 32) | device;
}
std::uint32_t HandleGeneration(Handle h) {
  return static_cast<std::uint32_t>(h >> 32);
}
std::uint32_t HandleDevice(Handle h) { return static_cast<std::uint32_t>(h); }

struct Connection {
  std::mutex lock;  // held for every exchange on it, and over the fields
  Transport* transport = nullptr;
  std::uint32_t generation = 0;  // of the group it belongs to
  bool used = false;             // an exchange has been made on it
};

struct Link {
  Connection pool[kPoolSize];
  std::mutex lock;  // starting and ending groups, and joining them
  // The generation of the live group, 0 while there is none, and the
  // process that started it: a group inherited through fork is not the
  // child's to use (the host would see two processes' requests mixed).
  std::atomic<std::uint32_t> live{0};
  std::atomic<std::uint32_t> process{0};
  std::uint32_t generation = 0;            // of the live or the last group
  std::uint64_t token = 0;                 // to join the live group; 0: none
  std::atomic<std::uint32_t> nextWait{0};  // spreads waits over the pool
  // The host let an exchange's time pass and no connection has had an
  // answer since: until quietUntil (a TransportClockMs time) every
  // exchange that needs a new connection fails at once, and after it a
  // new connection's first exchange (op 5) has the probe's limit to be
  // answered.
  std::atomic<bool> silent{false};
  std::atomic<std::uint64_t> quietUntil{0};
  // The time limits (TimeLimits, in its order).
  std::atomic<std::uint32_t> limits[6] = {
      TimeLimits{}.registryReadMs,  TimeLimits{}.deviceOpenMs,
      TimeLimits{}.deviceControlMs, TimeLimits{}.deviceCloseMs,
      TimeLimits{}.probeMs,         TimeLimits{}.quietMs};
};
// Not constinit: std::mutex has no constant initialiser with mingw-w64.
Link gLink;

enum LimitOf : std::size_t {
  kLimitRead,
  kLimitOpen,
  kLimitControl,
  kLimitClose,
  kLimitProbe,
  kLimitQuiet
};

std::uint32_t LimitMs(LimitOf which) {
  return gLink.limits[which].load(std::memory_order_relaxed);
}

// The host let an exchange's limit pass (or a probe's): it counts as
// silent, and for the quiet time no new connection is tried.
void EnterSilence(Link& link) {
  link.quietUntil.store(TransportClockMs() + LimitMs(kLimitQuiet),
                        std::memory_order_relaxed);
  link.silent.store(true, std::memory_order_release);
}

// The live group's generation, if this process started it; else 0.
std::uint32_t OwnLiveGroup(const Link& link) {
  const std::uint32_t g = link.live.load(std::memory_order_acquire);
  if (g == 0 || link.process.load(std::memory_order_relaxed) !=
                    plat::CurrentProcessId()) {
    return 0;
  }
  return g;
}

// Called with c.lock held.
void DropConnection(Connection& c) {
  if (c.transport != nullptr) TransportClose(c.transport);
  c.transport = nullptr;
}

// Ends group `generation` if it is the live one (a connection of it was
// lost: the host may have gone, and the group's handles go with it), and
// closes the group's connections that nobody is using; the others are
// closed by their users when their exchange is done. Called with the lock
// of the connection that was lost held.
void EndGroup(Link& link, std::uint32_t generation, const Connection* lost) {
  {
    std::lock_guard<std::mutex> hold(link.lock);
    if (link.live.load() != generation) return;
    link.live.store(0, std::memory_order_release);
    link.token = 0;
  }
  for (Connection& c : link.pool) {
    if (&c == lost || !c.lock.try_lock()) continue;
    if (c.generation == generation) DropConnection(c);
    c.lock.unlock();
  }
}

enum class Outcome { kReply, kNoHost, kLost, kNoMemory, kTimedOut, kGone };

std::uint32_t OutcomeError(Outcome outcome, std::uint32_t noHost) {
  switch (outcome) {
    case Outcome::kNoHost:
      return noHost;
    case Outcome::kNoMemory:
      return plat::kErrNotEnoughMemory;
    case Outcome::kTimedOut:
      return plat::kErrTimeout;
    case Outcome::kGone:
      // A device of a group that ended went with it: as a device that was
      // removed, not a handle that was never valid.
      return plat::kErrDeviceNotConnected;
    default:
      return plat::kErrDeviceNotConnected;
  }
}

// One exchange on one connection of the pool, its lock held from Begin to
// the end of the object: the request sent, the reply's length word read,
// and then its body read by the caller piece by piece, straight where it
// belongs. A body not read to its end when the object goes (a failure
// mid-way) drops the connection, as its rest would be taken for the next
// reply.
class Exchange {
 public:
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { Release(); }

  // Takes a connection (of group `generation`, or of any group when it is
  // 0, starting one when needed), sends head and then tail, and reads the
  // reply's length, which must be at most maxReply, together with what
  // has arrived with it of the body's first `fixed` bytes (the op's fixed
  // reply fields) and `data` bytes behind them (what the caller may take
  // of the reply's data), kMaxAhead in all at most. Bytes beyond the
  // length the reply announces are bytes of no reply (the host sent more
  // than it announced) and drop the connection. resend: a request that
  // could not be written on a
  // connection that had already carried an exchange (a host that went
  // away meanwhile) is written once more on a new connection, within the
  // same limit.
  Outcome Begin(std::uint32_t generation, const std::uint8_t* head,
                std::size_t headSize, const void* tail, std::size_t tailSize,
                std::uint32_t maxReply, std::uint32_t fixed, std::uint32_t data,
                bool resend, std::uint32_t limitMs) {
    deadline_ = TransportClockMs() + limitMs;
    for (int attempt = 0;; ++attempt) {
      const Outcome taken = Take(generation);
      if (taken != Outcome::kReply) return taken;
      const bool wasUsed = c_->used;
      c_->used = true;
      TransportResult written =
          TransportWrite(c_->transport, head, headSize, deadline_);
      if (written == TransportResult::kDone && tailSize != 0) {
        written = TransportWrite(c_->transport, tail, tailSize, deadline_);
      }
      if (written == TransportResult::kDone) break;
      if (written == TransportResult::kTimedOut) return Fail(written);
      Lose();
      if (!resend || !wasUsed || attempt > 0) return Outcome::kLost;
    }
    if (fixed > kMaxFixed) fixed = kMaxFixed;
    std::uint64_t want = std::uint64_t{fixed} + data;
    if (want > maxReply) want = maxReply;
    if (want > kMaxAhead) want = kMaxAhead;
    std::size_t got = 0;
    const TransportResult r = TransportReadSome(
        c_->transport, first_, kLengthWord,
        kLengthWord + static_cast<std::size_t>(want), deadline_, &got);
    if (r != TransportResult::kDone) return Fail(r);
    left_ = GetU32(first_);
    aheadAt_ = 0;
    aheadSize_ = static_cast<std::uint32_t>(got - kLengthWord);
    if (left_ > kMaxMessage || left_ > maxReply || aheadSize_ > left_) {
      Lose();
      return Outcome::kLost;
    }
    return Outcome::kReply;
  }

  // The body bytes not read yet.
  std::uint32_t left() const { return left_; }
  // The group of the connection the reply came on.
  std::uint32_t generation() const { return generation_; }

  // Reads the next n bytes of the body (n <= left()) into data: first
  // what arrived with the length word, then from the connection.
  Outcome ReadBody(void* data, std::uint32_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    const std::uint32_t ahead = aheadSize_ - aheadAt_;
    const std::uint32_t taken = n < ahead ? n : ahead;
    if (taken != 0) {
      std::memcpy(p, first_ + kLengthWord + aheadAt_, taken);
      aheadAt_ += taken;
      left_ -= taken;
    }
    const Outcome got = Read(p + taken, n - taken);
    if (got == Outcome::kReply) left_ -= n - taken;
    return got;
  }
  // Reads the next 4-byte words of the body.
  Outcome ReadWords(std::uint32_t* words, std::uint32_t count) {
    std::uint8_t bytes[4 * 4];
    const Outcome got = ReadBody(bytes, 4 * count);
    for (std::uint32_t i = 0; got == Outcome::kReply && i < count; ++i) {
      words[i] = GetU32(bytes + 4 * i);
    }
    return got;
  }
  // Reads and forgets the rest of the body, and gives result; or, when the
  // rest cannot be read, what that failure gives.
  std::uint32_t Finish(std::uint32_t result) {
    const Outcome rest = Drain();
    return rest == Outcome::kReply
               ? result
               : OutcomeError(rest, plat::kErrDeviceNotConnected);
  }
  // Reads and forgets the rest of the body.
  Outcome Drain() {
    std::uint8_t scrap[kDrainRoom];
    while (left_ != 0) {
      const std::uint32_t n = left_ < sizeof scrap ? left_ : sizeof scrap;
      const Outcome got = ReadBody(scrap, n);
      if (got != Outcome::kReply) return got;
    }
    return Outcome::kReply;
  }

 private:
  Outcome Read(void* data, std::size_t n) {
    if (n == 0) return Outcome::kReply;
    const TransportResult r = TransportRead(c_->transport, data, n, deadline_);
    if (r == TransportResult::kDone) return Outcome::kReply;
    return Fail(r);
  }

  // The exchange failed on the connection: it goes, and its group with
  // it; a host that let the time pass counts as silent from now on.
  Outcome Fail(TransportResult r) {
    Lose();
    if (r != TransportResult::kTimedOut) return Outcome::kLost;
    EnterSilence(gLink);
    return Outcome::kTimedOut;
  }

  // The connection failed: it goes, and its group with it.
  void Lose() {
    DropConnection(*c_);
    EndGroup(gLink, c_->generation, c_);
    Release();
  }

  void Release() {
    if (c_ == nullptr) return;
    if (left_ != 0 && c_->transport != nullptr) {
      DropConnection(*c_);
      EndGroup(gLink, c_->generation, c_);
    } else if (c_->transport != nullptr &&
               c_->generation != gLink.live.load(std::memory_order_acquire)) {
      DropConnection(*c_);  // its group ended meanwhile
    }
    left_ = 0;
    c_->lock.unlock();
    c_ = nullptr;
  }

  Outcome Take(std::uint32_t generation);
  Outcome Ready(Connection& c, bool first, std::uint32_t generation);
  Outcome StartGroup(Connection& c);
  Outcome JoinGroup(Connection& c, std::uint32_t generation);

  Connection* c_ = nullptr;
  Deadline deadline_ = 0;
  std::uint32_t left_ = 0;  // body bytes not given out yet (ahead included)
  std::uint32_t generation_ = 0;
  // The reply's first read: the length word, then the body bytes that
  // arrived with it (aheadSize_ of them), not given out yet from aheadAt_
  // on.
  std::uint8_t first_[kLengthWord + kMaxAhead];
  std::uint32_t aheadAt_ = 0;
  std::uint32_t aheadSize_ = 0;
};

// Sends op 5 with token on t and reads its reply: kTimedOut when the host
// lets the deadline pass, kFailed when the connection cannot carry the
// exchange otherwise (or the reply is longer than op 5's or cut off);
// kDone with *status, and *answer the token the host gave (0 unless the
// reply holds all of op 5's fields with status 0).
TransportResult JoinExchange(Transport* t, std::uint64_t token,
                             Deadline deadline, std::uint32_t* status,
                             std::uint64_t* answer) {
  std::uint8_t request[kLengthWord + kOpField + kJoinFixed];
  MessageWriter w(request, sizeof request);
  w.U32(kOpField + kJoinFixed);
  w.U32(kOpJoin);
  w.U32(static_cast<std::uint32_t>(token));
  w.U32(static_cast<std::uint32_t>(token >> 32));
  std::uint8_t reply[kLengthWord + kJoinReplySize];
  TransportResult r = TransportWrite(t, request, w.size(), deadline);
  if (r == TransportResult::kDone) {
    r = TransportRead(t, reply, kLengthWord, deadline);
  }
  if (r != TransportResult::kDone) return r;
  const std::uint32_t length = GetU32(reply);
  if (length > kJoinReplySize) return TransportResult::kFailed;
  if (length != 0) {
    r = TransportRead(t, reply + kLengthWord, length, deadline);
    if (r != TransportResult::kDone) return r;
  }
  *status = length >= kStatusField ? GetU32(reply + kLengthWord)
                                   : plat::kErrDeviceNotConnected;
  *answer = 0;
  if (length == kJoinReplySize && *status == 0) {
    *answer = GetU32(reply + kLengthWord + 4) |
              static_cast<std::uint64_t>(GetU32(reply + kLengthWord + 8)) << 32;
  }
  return TransportResult::kDone;
}

// Makes c (its lock held) a connection of group `generation` (0: of the
// live group, or of a new one when first is set) that can carry the
// exchange: kReply, or why not (kGone: the group is gone; kNoHost: no
// connection could be made; kLost: c cannot join; kTimedOut: the host
// does not answer).
Outcome Exchange::Ready(Connection& c, bool first, std::uint32_t generation) {
  const std::uint32_t live = OwnLiveGroup(gLink);
  if (c.transport != nullptr && c.generation != live) DropConnection(c);
  if (generation != 0 && generation != live) return Outcome::kGone;
  if (c.transport != nullptr) return Outcome::kReply;
  if (live != 0 && !first) return JoinGroup(c, live);
  if (!first) return Outcome::kLost;
  if (generation != 0) return Outcome::kGone;  // its devices went with it
  return StartGroup(c);
}

// Picks the connection for one exchange and holds its lock: the first one
// free of the pool, else a busy one to wait for.
Outcome Exchange::Take(std::uint32_t generation) {
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    Connection& c = gLink.pool[i];
    if (!c.lock.try_lock()) continue;
    const Outcome ready = Ready(c, i == 0, generation);
    if (ready == Outcome::kReply) {
      c_ = &c;
      generation_ = c.generation;
      return ready;
    }
    c.lock.unlock();
    if (i == 0 || ready == Outcome::kGone || ready == Outcome::kTimedOut) {
      return ready;
    }
  }
  // Every connection that can be had is busy: wait for one of those that
  // are connected (the first one always can be), taking turns.
  const std::uint32_t turn =
      gLink.nextWait.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t k = 0; k < kPoolSize; ++k) {
    const std::size_t i = (turn + k) % kPoolSize;
    Connection& c = gLink.pool[i];
    c.lock.lock();
    // A further connection is waited for only when it is one already.
    if (i != 0 && c.transport == nullptr) {
      c.lock.unlock();
      continue;
    }
    const Outcome ready = Ready(c, i == 0, generation);
    if (ready == Outcome::kReply) {
      c_ = &c;
      generation_ = c.generation;
      return ready;
    }
    c.lock.unlock();
    if (i == 0 || ready == Outcome::kGone || ready == Outcome::kTimedOut) {
      return ready;
    }
  }
  return Outcome::kLost;  // not reached: the first connection answers
}

// Connects c, the pool's first, and starts a new group with it: asks the
// host for the token of its devices (op 5), so that the other connections
// can join them. A host without op 5, or that refuses, answers non-zero:
// the group then has this one connection.
//
// While the host counts as silent, that first exchange is also the probe
// of whether it answers again: no connection is tried until the quiet time
// is over (kTimedOut at once, as for the time-out itself), and then op 5
// has the probe's limit to be answered. An answer ends the silence; none
// begins another quiet time. Every host answers op 5, if only with 50, and
// a healthy host sees nothing it would not see anyway.
Outcome Exchange::StartGroup(Connection& c) {
  Deadline deadline = deadline_;
  const bool probing = gLink.silent.load(std::memory_order_acquire);
  if (probing) {
    const std::uint64_t now = TransportClockMs();
    if (now < gLink.quietUntil.load(std::memory_order_relaxed)) {
      return Outcome::kTimedOut;
    }
    const Deadline probe = now + LimitMs(kLimitProbe);
    if (probe < deadline) deadline = probe;
  }
  Transport* t = TransportConnect(deadline);
  if (t == nullptr) {
    // No host fails at once; a host whose every pipe instance or whole
    // backlog stays busy lets the time pass, as a silent one does.
    if (TransportClockMs() < deadline) return Outcome::kNoHost;
    EnterSilence(gLink);
    return Outcome::kTimedOut;
  }
  c.transport = t;
  c.used = false;
  std::uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(gLink.lock);
    gLink.generation =
        gLink.generation >= kMaxGeneration ? 1 : gLink.generation + 1;
    generation = gLink.generation;
    gLink.token = 0;
    gLink.process.store(plat::CurrentProcessId(), std::memory_order_relaxed);
    gLink.live.store(generation, std::memory_order_release);
  }
  c.generation = generation;
  // Not an exchange of the caller's: a connection that cannot carry it
  // is gone (and the group), and the caller's own request fails as for no
  // host, or for the time-out when the host let the limit pass.
  std::uint32_t status = 0;
  std::uint64_t token = 0;
  const TransportResult joined = JoinExchange(t, 0, deadline, &status, &token);
  if (joined != TransportResult::kDone) {
    DropConnection(c);
    EndGroup(gLink, generation, &c);
    if (joined != TransportResult::kTimedOut) return Outcome::kNoHost;
    EnterSilence(gLink);
    return Outcome::kTimedOut;
  }
  if (probing) gLink.silent.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> hold(gLink.lock);
  if (gLink.live.load() == generation) gLink.token = token;
  return Outcome::kReply;
}

// Connects c, a further connection of the pool, and joins it to the live
// group `generation`. A host that refuses keeps the group to the
// connections it has (kLost); one that lets the limit pass ends the group
// and counts as silent (kTimedOut).
Outcome Exchange::JoinGroup(Connection& c, std::uint32_t generation) {
  std::uint64_t token = 0;
  {
    std::lock_guard<std::mutex> hold(gLink.lock);
    if (gLink.live.load() == generation) token = gLink.token;
  }
  if (token == 0) return Outcome::kLost;
  Transport* t = TransportConnect(deadline_);
  if (t == nullptr) return Outcome::kLost;
  std::uint32_t status = 0;
  std::uint64_t answer = 0;
  const TransportResult r = JoinExchange(t, token, deadline_, &status, &answer);
  const bool joined =
      r == TransportResult::kDone && status == 0 && answer == token;
  {
    std::lock_guard<std::mutex> hold(gLink.lock);
    if (joined && gLink.live.load() == generation) {
      c.transport = t;
      c.generation = generation;
      c.used = false;
      return Outcome::kReply;
    }
    TransportClose(t);
    // Refused (or the group ended): no more joining this group.
    if (!joined && gLink.live.load() == generation) gLink.token = 0;
  }
  if (r != TransportResult::kTimedOut) return Outcome::kLost;
  EnterSilence(gLink);
  EndGroup(gLink, generation, &c);
  return Outcome::kTimedOut;
}

// A request's bytes: the length word and fixed fields on the stack, the
// texts after them; a larger request (long texts) in memory of its own.
class Request {
 public:
  // Starts a request of the given body size (op included).
  bool Begin(std::size_t body, std::uint32_t op) {
    const std::size_t n = kLengthWord + body;
    std::uint8_t* b = small_;
    if (n > sizeof small_) {
      large_.reset(new (std::nothrow) std::uint8_t[n]);
      if (!large_) return false;
      b = large_.get();
    }
    w_ = MessageWriter(b, n);
    w_.U32(static_cast<std::uint32_t>(body));
    w_.U32(op);
    data_ = b;
    return true;
  }
  MessageWriter& w() { return w_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return w_.size(); }

 private:
  std::uint8_t small_[kSmallRequest];
  std::unique_ptr<std::uint8_t[]> large_;
  std::uint8_t* data_ = small_;
  MessageWriter w_{nullptr, 0};
};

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

  Request request;
  if (!request.Begin(kOpField + kRegistryFixed + n + m, kOpRegistryRead)) {
    return plat::kErrNotEnoughMemory;
  }
  MessageWriter& w = request.w();
  w.U32(root);
  w.U16(static_cast<std::uint16_t>(n));
  w.Bytes(keyPath, n);
  w.U16(static_cast<std::uint16_t>(m));
  w.Bytes(valueName, m);

  Exchange x;
  Outcome outcome = x.Begin(0, request.data(), request.size(), nullptr, 0,
                            kMaxMessage, kRegistryReplyHeader, /*data=*/*size,
                            /*resend=*/true, LimitMs(kLimitRead));
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrFileNotFound);
  }
  // status, type, size; then the value, read where the caller wants it.
  if (x.left() < kRegistryReplyHeader) {
    return x.Finish(plat::kErrDeviceNotConnected);
  }
  std::uint32_t header[3] = {};
  outcome = x.ReadWords(header, 3);
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrDeviceNotConnected);
  }
  const std::uint32_t status = header[0], valueType = header[1],
                      valueSize = header[2];
  if (x.left() != valueSize) return x.Finish(plat::kErrDeviceNotConnected);
  if (status != plat::kErrSuccess) return x.Finish(status);
  if (type != nullptr) *type = valueType;
  if (valueSize > *size) {
    *size = valueSize;
    return x.Finish(plat::kErrMoreData);
  }
  outcome = x.ReadBody(data, valueSize);
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrDeviceNotConnected);
  }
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

  Request request;
  if (!request.Begin(kOpField + kOpenFixed + n, kOpDeviceOpen)) {
    return plat::kErrNotEnoughMemory;
  }
  MessageWriter& w = request.w();
  w.U32(access);
  w.U16(static_cast<std::uint16_t>(n));
  w.Bytes(path, n);

  Exchange x;
  Outcome outcome =
      x.Begin(0, request.data(), request.size(), nullptr, 0, kOpenReplySize,
              kOpenReplySize, /*data=*/0, /*resend=*/true, LimitMs(kLimitOpen));
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrFileNotFound);
  }
  if (x.left() != kOpenReplySize) {
    return x.Finish(plat::kErrDeviceNotConnected);
  }
  std::uint32_t answer[2] = {};  // status, device
  outcome = x.ReadWords(answer, 2);
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrDeviceNotConnected);
  }
  if (answer[0] != plat::kErrSuccess) return answer[0];
  // The group the reply came on owns the device.
  *device = MakeDeviceHandle(x.generation(), answer[1]);
  return plat::kErrSuccess;
}

std::uint32_t DeviceControlSplit(Handle device, std::uint32_t code,
                                 const void* in, std::uint32_t inLength,
                                 void* out, std::uint32_t outLength,
                                 std::uint32_t split, void* tail,
                                 std::uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (device == plat::kInvalidHandle || HandleGeneration(device) == 0) {
    return plat::kErrInvalidHandle;
  }
  if ((in == nullptr && inLength != 0) || (out == nullptr && outLength != 0) ||
      split > outLength || (tail == nullptr && split != outLength)) {
    return plat::kErrInvalidParameter;
  }
  if (inLength > plat::kMaxDeviceControl ||
      outLength > plat::kMaxDeviceControl) {
    return plat::kErrInvalidParameter;
  }
  const std::size_t body = kOpField + kIoctlFixed + std::size_t{inLength};
  // Its connection's group is gone, and the device with it.
  if (HandleGeneration(device) != OwnLiveGroup(gLink)) {
    return plat::kErrDeviceNotConnected;
  }

  // The fixed fields, and the input behind them when it is small; a
  // larger input is sent from the caller's buffer as it stands. The whole
  // request is sent before the reply is read, so in and out may be one
  // buffer.
  std::uint8_t head[kSmallRequest];
  const bool together =
      kLengthWord + kOpField + kIoctlFixed + inLength <= sizeof head;
  MessageWriter w(head, sizeof head);
  w.U32(static_cast<std::uint32_t>(body));
  w.U32(kOpDeviceIoctl);
  w.U32(HandleDevice(device));
  w.U32(code);
  w.U32(inLength);
  w.U32(outLength);
  if (together) w.Bytes(in, inLength);

  Exchange x;
  Outcome outcome = x.Begin(
      HandleGeneration(device), head, w.size(), together ? nullptr : in,
      together ? 0 : inLength, kIoctlReplyHeader + outLength, kIoctlReplyHeader,
      /*data=*/outLength, /*resend=*/false, LimitMs(kLimitControl));
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrDeviceNotConnected);
  }
  if (x.left() < kIoctlReplyHeader) {
    return x.Finish(plat::kErrDeviceNotConnected);
  }
  std::uint32_t header[3] = {};  // status, bytesReturned, n
  outcome = x.ReadWords(header, 3);
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrDeviceNotConnected);
  }
  const std::uint32_t status = header[0], bytes = header[1], n = header[2];
  if (x.left() != n || n > outLength || bytes > outLength) {
    return x.Finish(plat::kErrDeviceNotConnected);
  }
  if (status != plat::kErrSuccess) return x.Finish(status);
  // A count of more bytes than the reply carries would hand the caller
  // whatever its buffer held beyond them as output.
  if (bytes > n) return x.Finish(plat::kErrDeviceNotConnected);
  // The output goes straight into the caller's buffers: up to split into
  // out, the rest into tail.
  const std::uint32_t first = n < split ? n : split;
  outcome = x.ReadBody(out, first);
  if (outcome == Outcome::kReply && n > first) {
    outcome = x.ReadBody(tail, n - first);
  }
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrDeviceNotConnected);
  }
  if (bytesReturned != nullptr) *bytesReturned = bytes;
  return plat::kErrSuccess;
}

std::uint32_t DeviceControl(Handle device, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out,
                            std::uint32_t outLength,
                            std::uint32_t* bytesReturned) {
  return DeviceControlSplit(device, code, in, inLength, out, outLength,
                            outLength, nullptr, bytesReturned);
}

void DeviceClose(Handle device) {
  if (device == plat::kInvalidHandle || HandleGeneration(device) == 0) return;
  // A device of a group that is gone was closed by the host with it.
  if (HandleGeneration(device) != OwnLiveGroup(gLink)) return;
  std::uint8_t request[kLengthWord + kOpField + kCloseFixed];
  MessageWriter w(request, sizeof request);
  w.U32(kOpField + kCloseFixed);
  w.U32(kOpDeviceClose);
  w.U32(HandleDevice(device));
  Exchange x;
  if (x.Begin(HandleGeneration(device), request, w.size(), nullptr, 0,
              kCloseReplySize, kCloseReplySize, /*data=*/0, /*resend=*/false,
              LimitMs(kLimitClose)) == Outcome::kReply) {
    (void)x.Drain();
  }
}

std::uint32_t DeviceGeneration(Handle device) {
  return device == plat::kInvalidHandle ? 0 : HandleGeneration(device);
}

void Disconnect() {
  {
    std::lock_guard<std::mutex> hold(gLink.lock);
    gLink.live.store(0, std::memory_order_release);
    gLink.token = 0;
    gLink.silent.store(false, std::memory_order_release);
    gLink.quietUntil.store(0, std::memory_order_relaxed);
  }
  for (Connection& c : gLink.pool) {
    std::lock_guard<std::mutex> hold(c.lock);
    DropConnection(c);
  }
}

std::uint32_t ExchangeMessage(const void* message, std::size_t length,
                              void* reply, std::uint32_t room,
                              std::uint32_t* replyLength) {
  if (replyLength != nullptr) *replyLength = 0;
  if (message == nullptr || (reply == nullptr && room != 0)) {
    return plat::kErrInvalidParameter;
  }
  Exchange x;
  // The message's op is not looked at: the body is all data, the first
  // part of it read with the length word.
  Outcome outcome =
      x.Begin(0, static_cast<const std::uint8_t*>(message), length, nullptr, 0,
              room, /*fixed=*/0,
              /*data=*/room, /*resend=*/false, LimitMs(kLimitControl));
  const std::uint32_t n = x.left();
  // The body goes straight where the caller wants it.
  if (outcome == Outcome::kReply) outcome = x.ReadBody(reply, n);
  if (outcome != Outcome::kReply) {
    return OutcomeError(outcome, plat::kErrFileNotFound);
  }
  if (replyLength != nullptr) *replyLength = n;
  return plat::kErrSuccess;
}

TimeLimits SetTimeLimits(const TimeLimits& limits) {
  std::lock_guard<std::mutex> hold(gLink.lock);
  TimeLimits previous;
  previous.registryReadMs =
      gLink.limits[kLimitRead].exchange(limits.registryReadMs);
  previous.deviceOpenMs =
      gLink.limits[kLimitOpen].exchange(limits.deviceOpenMs);
  previous.deviceControlMs =
      gLink.limits[kLimitControl].exchange(limits.deviceControlMs);
  previous.deviceCloseMs =
      gLink.limits[kLimitClose].exchange(limits.deviceCloseMs);
  previous.probeMs = gLink.limits[kLimitProbe].exchange(limits.probeMs);
  previous.quietMs = gLink.limits[kLimitQuiet].exchange(limits.quietMs);
  return previous;
}

}  // namespace svf::hostlink
