// The endpoint server: an accepting thread, a thread per connection, and
// the start and stop of both (see svfsim/server.h).
#include "svfsim/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "registry_mirror.h"
#include "requests.h"
#include "stream.h"
#include "hostlink/hostlink.h"
#include "wire.h"

namespace svfsim {

namespace {

struct NoDelete {
  void operator()(Host*) const {}
};

std::uint32_t OpOf(const wire::Bytes& body) {
  return body.size() >= 4 ? wire::GetU32(body.data()) : 0;
}

// The reply's status and, for an open that succeeded, its device number
// (the reply carries its length word first).
std::uint32_t ReplyStatus(const wire::Bytes& reply) {
  return reply.size() >= 8 ? wire::GetU32(reply.data() + 4) : 0;
}
std::uint32_t ReplyDevice(const wire::Bytes& reply) {
  return reply.size() >= 12 ? wire::GetU32(reply.data() + 8) : 0;
}

}  // namespace

// The connections that share their devices (op 5): the Host's connection
// number their devices belong to, and how many connections are members.
// A connection starts as the one member of a group of its own; its group
// ends, and the Host closes the group's devices, when its last member
// ends.
struct Group {
  std::uint64_t hostConnection = 0;
  std::uint64_t token = 0;               // 0 until a member asks for it
  std::uint32_t members = 1;             // guarded by Server::Impl::lock
  std::atomic<std::int64_t> devices{0};  // opened and not yet closed
};

namespace {

// Counts the group's devices from a request and its reply.
void CountDevices(const wire::Bytes& body, const wire::Bytes& reply,
                  Group* group) {
  if (ReplyStatus(reply) != 0) return;
  const std::uint32_t op = OpOf(body);
  if (op == svf::hostlink::kOpDeviceOpen) ++group->devices;
  if (op == svf::hostlink::kOpDeviceClose) --group->devices;
}

}  // namespace

struct Connection {
  std::uint64_t id = 0;
  // Changed only by the connection's own thread, under Server::Impl::lock.
  std::shared_ptr<Group> group;
  std::unique_ptr<detail::Stream> stream;
  std::thread thread;
  std::atomic<bool> done{false};
  // Beyond the cap: its requests are refused (ServerOptions).
  bool refused = false;
  // Whether the peer may send control ops, once asked (own thread only).
  std::optional<bool> mayControl;
};

namespace {

// A body's first piece; it grows from there by doubling.
constexpr std::size_t kFirstPiece = 64 * 1024;
// What a connection keeps of its body buffer between requests: room for
// the library's largest request (an envelope of 116 + 176136 bytes), so
// that its repeated target-list requests allocate nothing, and no more.
constexpr std::size_t kKeptBuffer = 256 * 1024;

// What one read of a connection takes at most: the length word of a
// request and as much of its body as has come with it, so that a request
// of up to this size costs one read.
constexpr std::size_t kReadAhead = 4096;

// The bytes of one connection as the server takes them: each read of the
// stream fills a small buffer with what has come (a request's length word
// and the body behind it, or more), and reads are served from it first,
// in order, so that no byte is lost or moved whatever pieces a client
// sends its requests in.
class Incoming {
 public:
  explicit Incoming(detail::Stream& stream) : stream_(stream) {}

  // Waits until bytes have come (or are there already), until the
  // deadline: false when the stream ends, fails or the deadline passes
  // with none. soon: the next request of a burst, which the stream may
  // spin for before it sleeps.
  bool Await(detail::Deadline deadline, bool soon) {
    if (at_ != size_) return true;
    const std::size_t n =
        soon ? stream_.ReadNext(buffer_, sizeof buffer_, deadline, nullptr)
             : stream_.ReadSome(buffer_, sizeof buffer_, deadline, nullptr);
    at_ = 0;
    size_ = n;
    return n != 0;
  }

  // Reads exactly n bytes: those buffered first, then from the stream (a
  // large rest straight into data, a small one through the buffer).
  bool ReadAll(void* data, std::size_t n, detail::Deadline deadline) {
    auto* p = static_cast<std::uint8_t*>(data);
    for (;;) {
      const std::size_t taken = std::min(n, size_ - at_);
      std::copy_n(buffer_ + at_, taken, p);
      at_ += taken;
      p += taken;
      n -= taken;
      if (n == 0) return true;
      if (n >= sizeof buffer_) {
        return stream_.ReadAll(p, n, nullptr, deadline);
      }
      const std::size_t k =
          stream_.ReadSome(buffer_, sizeof buffer_, deadline, nullptr);
      if (k == 0) return false;
      at_ = 0;
      size_ = k;
    }
  }

 private:
  detail::Stream& stream_;
  std::uint8_t buffer_[kReadAhead];
  std::size_t at_ = 0, size_ = 0;
};

// Receives a body of `length` bytes into *body. The buffer grows with the
// bytes that have come, doubling from kFirstPiece (or the room it has), so
// that a length word announcing 16 MiB makes the host hold nothing until
// the bytes are sent. False when the stream fails or the deadline passes
// first. May throw std::bad_alloc.
bool ReceiveBody(Incoming& stream, std::uint32_t length,
                 detail::Deadline deadline, wire::Bytes* body) {
  std::size_t have = 0;
  body->clear();
  while (have < length) {
    const std::size_t next = std::min<std::size_t>(
        length, std::max({kFirstPiece, 2 * have, body->capacity()}));
    body->resize(next);
    if (!stream.ReadAll(body->data() + have, next - have, deadline)) {
      return false;
    }
    have = next;
  }
  return true;
}

// Reads and drops a body of `length` bytes through a small buffer on the
// stack, keeping its op (the first four bytes; 0 when there are fewer).
bool DiscardBody(Incoming& stream, std::uint32_t length,
                 detail::Deadline deadline, std::uint32_t* op) {
  std::uint8_t scratch[4096];
  std::size_t left = length;
  bool first = true;
  *op = 0;
  while (left != 0) {
    const std::size_t n = std::min(left, sizeof scratch);
    if (!stream.ReadAll(scratch, n, deadline)) return false;
    if (first && n >= 4) *op = wire::GetU32(scratch);
    first = false;
    left -= n;
  }
  return true;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::mutex lifecycle;     // Start and Stop, one at a time
  std::mutex mirrorLock;    // mirror and mirrored
  mutable std::mutex lock;  // the members below
  // The host served: the control ops go to it, the device requests to
  // `devices` (the host itself, or a wrapper of its device face).
  std::shared_ptr<Host> host;
  std::shared_ptr<DeviceFace> devices;
  std::string endpoint;
  bool running = false;
  bool stopping = false;
  std::list<std::unique_ptr<Connection>> connections;
  std::unique_ptr<detail::Listener> listener;
  std::thread acceptor;
  detail::RegistryMirror mirror;
  bool mirrored = false;  // the mirror holds the host's values
  std::atomic<std::uint64_t> nextConnection{1};
  std::atomic<std::uint64_t> accepted{0};
  std::map<std::uint64_t, std::weak_ptr<Group>> groups;  // by token; lock
  std::uint64_t tokenState = 0;                          // lock
  std::atomic<bool> logging{false};
  std::mutex logLock;  // requestLog
  std::vector<LoggedRequest> requestLog;
  // The request count: by op, 1 to 4, while `counting`.
  std::atomic<bool> counting{false};
  std::atomic<std::uint64_t> counts[4] = {};

  void CountRequest(const wire::Bytes& body) {
    const std::uint32_t op = OpOf(body);
    if (op >= svf::hostlink::kOpRegistryRead &&
        op <= svf::hostlink::kOpDeviceClose) {
      counts[op - svf::hostlink::kOpRegistryRead].fetch_add(
          1, std::memory_order_relaxed);
    }
  }

  void LogRequest(std::uint64_t connection, const wire::Bytes& body,
                  const wire::Bytes& reply) {
    const std::uint32_t op = OpOf(body);
    if (op < svf::hostlink::kOpRegistryRead ||
        op > svf::hostlink::kOpDeviceClose) {
      return;
    }
    LoggedRequest r;
    r.connection = connection;
    r.body = body;
    r.status = ReplyStatus(reply);
    if (op == svf::hostlink::kOpDeviceOpen && r.status == 0) {
      r.device = ReplyDevice(reply);
    }
    std::lock_guard<std::mutex> hold(logLock);
    if (logging.load()) requestLog.push_back(std::move(r));
  }

  std::shared_ptr<Host> CurrentHost() const {
    std::lock_guard<std::mutex> hold(lock);
    return host;
  }

  // Both faces at once, so that one request sees one host.
  struct Served {
    std::shared_ptr<Host> host;
    std::shared_ptr<DeviceFace> devices;
  };
  Served CurrentServed() const {
    std::lock_guard<std::mutex> hold(lock);
    return {host, devices};
  }

  // Joins and forgets connections whose threads have ended. Called with
  // `lock` held; the threads it joins no longer take it.
  void ReapLocked() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done.load()) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AcceptLoop() {
    for (;;) {
      std::string error;
      std::unique_ptr<detail::Stream> stream = listener->Accept(&error);
      if (stream == nullptr) return;  // stopping, or listening failed
      try {
        auto c = std::make_unique<Connection>();
        c->id = nextConnection.fetch_add(1);
        c->group = std::make_shared<Group>();
        c->group->hostConnection = c->id;
        c->stream = std::move(stream);
        std::lock_guard<std::mutex> hold(lock);
        if (stopping) return;
        ReapLocked();
        std::size_t served = 0, refusing = 0;
        for (const auto& other : connections) {
          if (other->done.load()) continue;
          ++(other->refused ? refusing : served);
        }
        if (served >= options.maxConnections) {
          // Beyond the cap: refused, or ended at once when as many are
          // being refused as the server refuses at a time.
          if (refusing >= ServerOptions::kRefusedAtOnce) continue;
          c->refused = true;
        }
        Connection* raw = c.get();
        connections.push_back(std::move(c));
        try {
          raw->thread = std::thread([this, raw] { Serve(raw); });
          accepted.fetch_add(1);
        } catch (...) {
          connections.pop_back();  // no thread: the client is dropped
        }
      } catch (...) {
        // No memory for the connection: the client is dropped.
      }
    }
  }

  // Serves one connection until it ends, is dropped, or the server stops.
  void Serve(Connection* c) {
    detail::RequestContext context;
    context.connection = c->id;
    if (options.joinConnections) {
      context.join = [this, c](std::uint64_t token, std::uint64_t* group) {
        return Join(c, token, group);
      };
    }
    context.replaceHost = [this](std::shared_ptr<Host> next, std::string* e) {
      return Replace(std::move(next), nullptr, e);
    };
    context.canStop = static_cast<bool>(options.onStopRequest);
    context.mayControl = [c] {
      if (!c->mayControl) c->mayControl = c->stream->PeerIsOwnerOrRoot();
      return *c->mayControl;
    };
    const auto limit = std::chrono::milliseconds(options.requestTimeLimitMs);
    try {
      wire::Bytes body;
      // Incoming holds a 4 KiB buffer: on the heap, beside the body's.
      const auto incoming = std::make_unique<Incoming>(*c->stream);
      Incoming& in = *incoming;
      bool burst = false;  // a reply has just gone: the next may follow
      for (;;) {
        // The next request may be as long in coming as the client likes
        // (a refused connection's only as long as a request may take);
        // once it has begun, the rest must come within the limit.
        std::uint8_t word[4];
        const detail::Deadline idle =
            c->refused ? detail::Clock::now() + limit : detail::kNoDeadline;
        if (!in.Await(idle, burst && !c->refused)) break;
        const detail::Deadline deadline = detail::Clock::now() + limit;
        if (!in.ReadAll(word, sizeof word, deadline)) break;
        const std::uint32_t length = wire::GetU32(word);
        // A length past the limit cannot be skipped safely: drop.
        if (length > svf::hostlink::kMaxMessage) break;
        if (c->refused) {
          std::uint32_t op = 0;
          if (!DiscardBody(in, length, deadline, &op)) break;
          const wire::Bytes reply =
              detail::RefusalReply(op, detail::kStatusNoMoreConnections);
          if (!c->stream->WriteAll(reply.data(), reply.size())) break;
          continue;
        }
        if (!ReceiveBody(in, length, deadline, &body)) break;
        const Served served = CurrentServed();
        context.devices = served.devices.get();
        context.control = served.host.get();
        context.connection = c->group->hostConnection;
        const wire::Bytes reply =
            length < 4 ? detail::UnframedReply()
                       : detail::HandleRequest(context, body.data(), length);
        if (logging.load(std::memory_order_relaxed)) {
          LogRequest(context.connection, body, reply);
        }
        if (counting.load(std::memory_order_relaxed)) CountRequest(body);
        CountDevices(body, reply, c->group.get());
        if (body.capacity() > kKeptBuffer) wire::Bytes().swap(body);
        if (!c->stream->WriteAll(reply.data(), reply.size())) break;
        burst = true;
        if (context.stopRequested) {
          context.stopRequested = false;
          options.onStopRequest();
        }
      }
    } catch (...) {
      // No memory for a request: the connection is dropped.
    }
    c->stream->Finish();
    // The group's devices go with its last member.
    bool last = false;
    {
      std::lock_guard<std::mutex> hold(lock);
      last = --c->group->members == 0;
      if (last && c->group->token != 0) groups.erase(c->group->token);
    }
    if (last) {
      try {
        CurrentServed().devices->CloseConnection(c->group->hostConnection);
      } catch (...) {
      }
    }
    c->done.store(true);
  }

  // Op 5 on connection c (see RequestContext::join).
  std::uint32_t Join(Connection* c, std::uint64_t token, std::uint64_t* out) {
    std::lock_guard<std::mutex> hold(lock);
    Group& own = *c->group;
    if (token == 0) {
      if (own.token == 0) {
        own.token = NewTokenLocked();
        groups[own.token] = c->group;
      }
      *out = own.token;
      return detail::kStatusSuccess;
    }
    const auto it = groups.find(token);
    std::shared_ptr<Group> g = it != groups.end() ? it->second.lock() : nullptr;
    if (g == nullptr || g->members == 0) return detail::kStatusFileNotFound;
    if (g != c->group) {
      // A connection that holds devices, or has members of its own, stays.
      if (own.members > 1 || own.devices.load() != 0) {
        return detail::kStatusInvalidParameter;
      }
      if (own.token != 0) groups.erase(own.token);
      own.members = 0;
      c->group = g;
      ++g->members;
    }
    *out = token;
    return detail::kStatusSuccess;
  }

  // A token no live group has, never 0: hard to guess, so that only the
  // process that was given it joins (splitmix64 over a random start).
  std::uint64_t NewTokenLocked() {
    if (tokenState == 0) {
      std::random_device r;
      tokenState = (static_cast<std::uint64_t>(r()) << 32) ^ r();
    }
    for (;;) {
      std::uint64_t z = (tokenState += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      if (z != 0 && groups.find(z) == groups.end()) return z;
    }
  }

  void RemoveMirror() {
    std::lock_guard<std::mutex> hold(mirrorLock);
    if (mirrored) mirror.Remove();
    mirrored = false;
  }

  bool Replace(std::shared_ptr<Host> next,
               std::shared_ptr<DeviceFace> nextDevices, std::string* error) {
    if (next == nullptr) {
      *error = "no host";
      return false;
    }
    // Not under `lifecycle`: Stop holds it while it waits for the
    // connection threads, and a control op calls this on one of them.
    std::lock_guard<std::mutex> hold(mirrorLock);
    const Served old = CurrentServed();
    try {
      if (nextDevices == nullptr) nextDevices = next;
      if (mirrored) {
        mirror.Remove(/*replacing=*/true);
        if (!mirror.Write(next->RegistryValues(), error)) {
          std::string ignored;
          mirror.Write(old.host->RegistryValues(), &ignored);
          return false;
        }
      }
      std::vector<std::uint64_t> live;
      {
        std::lock_guard<std::mutex> members(lock);
        host = std::move(next);
        devices = std::move(nextDevices);
        for (const auto& c : connections) {
          if (!c->done.load()) live.push_back(c->group->hostConnection);
        }
      }
      std::sort(live.begin(), live.end());
      live.erase(std::unique(live.begin(), live.end()), live.end());
      for (std::uint64_t id : live) old.devices->CloseConnection(id);
    } catch (...) {
      *error = "out of memory";
      return false;
    }
    return true;
  }
};

Server::Server(std::shared_ptr<Host> host, ServerOptions options)
    : Server(std::move(host), nullptr, std::move(options)) {}

Server::Server(std::shared_ptr<Host> host, std::shared_ptr<DeviceFace> devices,
               ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (devices == nullptr) devices = host;
  impl_->host = std::move(host);
  impl_->devices = std::move(devices);
}

Server::Server(Host& host, ServerOptions options)
    : Server(std::shared_ptr<Host>(&host, NoDelete{}), std::move(options)) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  Impl& s = *impl_;
  std::lock_guard<std::mutex> life(s.lifecycle);
  try {
    if (s.running) {
      *error = "the server is already running";
      return false;
    }
    const std::shared_ptr<Host> host = s.CurrentHost();
    if (host == nullptr) {
      *error = "no host to serve";
      return false;
    }
    const std::string endpoint = s.options.endpoint.empty()
                                     ? detail::DefaultEndpointName()
                                     : s.options.endpoint;
    std::unique_ptr<detail::Listener> listener =
        detail::Listen(endpoint, error);
    if (listener == nullptr) return false;
    if (s.options.mirrorRegistry) {
      std::lock_guard<std::mutex> hold(s.mirrorLock);
      if (!s.mirror.Write(host->RegistryValues(), error)) return false;
      s.mirrored = true;
    }
    {
      std::lock_guard<std::mutex> hold(s.lock);
      s.endpoint = endpoint;
      s.listener = std::move(listener);
      s.stopping = false;
      s.running = true;
    }
    try {
      s.acceptor = std::thread([&s] { s.AcceptLoop(); });
    } catch (...) {
      {
        std::lock_guard<std::mutex> hold(s.lock);
        s.listener.reset();
        s.running = false;
      }
      s.RemoveMirror();
      *error = "cannot start a thread";
      return false;
    }
    return true;
  } catch (...) {
    *error = "out of memory";
    return false;
  }
}

void Server::Stop() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> life(s.lifecycle);
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.running) return;
    s.stopping = true;
  }
  s.listener->Interrupt();
  if (s.acceptor.joinable()) s.acceptor.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (const auto& c : s.connections) c->stream->Abort();
    connections.swap(s.connections);
  }
  for (const auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
  connections.clear();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.listener.reset();  // removes the socket file
    s.running = false;
    s.stopping = false;
  }
  s.RemoveMirror();
}

bool Server::running() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->running;
}

std::string Server::endpoint() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->endpoint.empty() ? impl_->options.endpoint : impl_->endpoint;
}

std::shared_ptr<Host> Server::host() const { return impl_->CurrentHost(); }

std::shared_ptr<DeviceFace> Server::devices() const {
  return impl_->CurrentServed().devices;
}

bool Server::ReplaceHost(std::shared_ptr<Host> host, std::string* error) {
  return ReplaceHost(std::move(host), nullptr, error);
}

bool Server::ReplaceHost(std::shared_ptr<Host> host,
                         std::shared_ptr<DeviceFace> devices,
                         std::string* error) {
  std::string ignored;
  return impl_->Replace(std::move(host), std::move(devices),
                        error ? error : &ignored);
}

std::uint64_t Server::connectionsAccepted() const {
  return impl_->accepted.load();
}

std::uint64_t Server::connectionsOpen() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  std::uint64_t open = 0;
  for (const auto& c : impl_->connections) {
    if (!c->done.load()) ++open;
  }
  return open;
}

void Server::StartRequestLog() {
  std::lock_guard<std::mutex> hold(impl_->logLock);
  impl_->requestLog.clear();
  impl_->logging.store(true);
}

std::vector<LoggedRequest> Server::StopRequestLog() {
  std::lock_guard<std::mutex> hold(impl_->logLock);
  impl_->logging.store(false);
  return std::move(impl_->requestLog);
}

void Server::StartRequestCount() {
  for (auto& c : impl_->counts) c.store(0);
  impl_->counting.store(true);
}

RequestCounts Server::StopRequestCount() {
  impl_->counting.store(false);
  RequestCounts r;
  r.registryReads = impl_->counts[0].load();
  r.deviceOpens = impl_->counts[1].load();
  r.deviceControls = impl_->counts[2].load();
  r.deviceCloses = impl_->counts[3].load();
  return r;
}

std::string DefaultEndpoint() { return detail::DefaultEndpointName(); }

std::string BuiltInEndpoint() { return detail::BuiltInEndpointName(); }

std::string UniqueEndpoint(const std::string& tag) {
  return detail::FreshEndpointName(tag);
}

// --- InProcessHost ---

namespace {

std::shared_ptr<Host> HostOrDefault(std::unique_ptr<Host> host) {
  if (host != nullptr) return std::shared_ptr<Host>(std::move(host));
  return std::shared_ptr<Host>(Host::Default());
}

ServerOptions OptionsFor(const std::string& endpoint) {
  ServerOptions o;
  o.endpoint = endpoint;
  return o;
}

}  // namespace

InProcessHost::InProcessHost(std::unique_ptr<Host> host, const std::string& tag)
    : InProcessHost(HostOrDefault(std::move(host)), nullptr, tag) {}

InProcessHost::InProcessHost(std::shared_ptr<Host> host,
                             std::shared_ptr<DeviceFace> devices,
                             const std::string& tag)
    : endpoint_(UniqueEndpoint(tag)),
      server_(host != nullptr ? std::move(host) : HostOrDefault(nullptr),
              std::move(devices), OptionsFor(endpoint_)) {
  hadOld_ = detail::GetEnvironment(svf::hostlink::kHostEnv, &old_);
  ok_ = server_.Start(&error_);
  if (ok_) detail::SetEnvironment(svf::hostlink::kHostEnv, endpoint_.c_str());
}

InProcessHost::~InProcessHost() {
  server_.Stop();
  if (ok_) {
    detail::SetEnvironment(svf::hostlink::kHostEnv,
                           hadOld_ ? old_.c_str() : nullptr);
  }
}

}  // namespace svfsim
