// The endpoint server of the simulated adapter host: serves a Host over the
// adapter-host endpoint (docs/adapter-host-protocol.md: ops 1 to 4) and the
// simulator's control ops (docs/simulator.md, "Control ops"; client in
// svfsim/control.h), on background threads, so that it runs in the svfsim
// program or inside a test or tool process.
//
// Endpoint: a Unix-domain stream socket on Linux (a stale socket file is
// removed, a missing parent directory is created), a named pipe in the
// Windows build (one instance per client). Each connection is a connection
// of the device face (DeviceFace::DeviceOpen/DeviceIoctl/DeviceClose); its
// devices are closed (DeviceFace::CloseConnection) when it ends.
// Connections are served at once, a thread each; requests on one
// connection are answered in order.
//
// What is served is a Host: ops 1 to 4 and the end of a connection go to
// its device face, or to a device face put in front of it (a
// DeviceWrapper of the host's, which changes some answers); the control
// ops always go to the host's control face.
//
// Requests are checked before the Host sees them: a length word above
// svf::hostlink::kMaxMessage drops the connection (the rest cannot be
// skipped safely); a body too short to hold an op gets status 87
// (ERROR_INVALID_PARAMETER) alone; a control op (100 and above) from a
// client that runs under neither the server's own account nor root gets
// its reply with status 5 (ERROR_ACCESS_DENIED) and its fixed fields as
// zeros; a request whose fields do not add up to its length gets the op's
// reply with status 87 and the op's other fixed fields as zeros; an
// unknown op gets status 50 (ERROR_NOT_SUPPORTED) alone. A failed device
// control carries no output.
//
// What a client can make the server hold is bounded: a request's body is
// received into memory that grows with the bytes that have come (at most
// twice those), a request must be complete within a time limit of its
// first byte, and the connections served at once are capped (the options
// below; docs/simulator.md, "Running svfsim").
//
// Start, Stop, ReplaceHost and the server's threads never throw (only the
// constructors may, for want of memory), and nothing prints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "svfsim/host.h"

namespace svfsim {

// True in the Windows build, where the registry mirror below is the default.
bool RegistryMirrorDefault();

// One request of ops 1 to 4 as the server received it, kept while a
// request log runs (Server::StartRequestLog): what the benchmarks replay
// to time a call's own exchanges without the library.
struct LoggedRequest {
  std::uint64_t connection = 0;    // the server's connection number
  std::vector<std::uint8_t> body;  // as received: the op, then its fields
  std::uint32_t status = 0;        // the status the reply carried
  std::uint32_t device = 0;        // op 2: the device number the reply gave
};

// How many requests of ops 1 to 4 the server answered while a count ran
// (Server::StartRequestCount): the exchanges of what a client did, counted
// without keeping them (the request log holds every request's bytes).
struct RequestCounts {
  std::uint64_t registryReads = 0;   // op 1
  std::uint64_t deviceOpens = 0;     // op 2
  std::uint64_t deviceControls = 0;  // op 3
  std::uint64_t deviceCloses = 0;    // op 4
  std::uint64_t total() const {
    return registryReads + deviceOpens + deviceControls + deviceCloses;
  }
};

struct ServerOptions {
  // Socket path or pipe name; empty: SVFHBA_HOST, else the library's
  // default (/run/svfhba/host.sock, or \\.\pipe\svfhba-host on Windows).
  std::string endpoint;
  // Windows build: write the Host's registry values (Host::RegistryValues:
  // the SCSI port keys under HARDWARE\DEVICEMAP\Scsi as volatile keys, the
  // "DebugFile" value under SOFTWARE\SNIA\HBA\SVFCHB) into the registry
  // when serving starts and remove them when it stops, as the real drivers
  // would. Ignored on POSIX, where the library asks the host.
  bool mirrorRegistry = RegistryMirrorDefault();
  // Called (on a connection's thread, after the reply went out) when a
  // client sends the control op kCtlStop; without it that op is refused.
  // It should only signal: Stop waits for the thread that calls it.
  std::function<void()> onStopRequest;
  // Whether a further connection of a client may join another's devices
  // (op 5, docs/adapter-host-protocol.md). Without it the op is unknown
  // (status 50), as to a host that has not got it.
  bool joinConnections = true;
  // The connections served at once. A connection beyond them is refused:
  // every request it sends is answered with status 71
  // (ERROR_REQ_NOT_ACCEP) and the op's fixed fields as zeros, until it
  // sends nothing for requestTimeLimitMs; then it is ended. At most
  // kRefusedAtOnce connections are being refused at a time; one beyond
  // those is ended at once.
  std::uint32_t maxConnections = 256;
  // How long the rest of a request may take once its first byte has come:
  // a connection that sends part of a request and then stops is ended
  // when it runs out. Between requests a connection may be idle as long as
  // it likes (the library keeps its connections open).
  std::uint32_t requestTimeLimitMs = 10000;
  static constexpr std::uint32_t kRefusedAtOnce = 16;
};

class Server {
 public:
  // Serves a host it shares (or owns, given a unique_ptr).
  explicit Server(std::shared_ptr<Host> host, ServerOptions options = {});
  // Serves `host` with `devices` in front of its device face: the device
  // requests go to `devices`, the control ops to `host`. Null `devices`:
  // the host's own device face.
  Server(std::shared_ptr<Host> host, std::shared_ptr<DeviceFace> devices,
         ServerOptions options = {});
  // Serves a host owned by the caller, which must outlive the Server.
  explicit Server(Host& host, ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening and serving on background threads. False, with the
  // reason in *error, when the endpoint cannot be served (another host is
  // live there, a path that cannot be made, a name too long) or the
  // registry cannot be written; nothing is left behind then. Starting a
  // running server is an error.
  bool Start(std::string* error);
  // Stops accepting, ends every connection (closing its devices), waits for
  // the threads, removes the socket file and what the registry mirror
  // wrote. A request in progress is finished first. Safe to call twice.
  void Stop();
  bool running() const;

  // The endpoint served (the resolved name once started).
  std::string endpoint() const;

  // The host served now (the control ops go to it), the device face the
  // device requests go to (the host's own, or the one in front of it), and
  // their replacement (control op "load topology" does this, with the new
  // host's own device face): connections stay, their devices of the old
  // host are gone; the registry mirror is rewritten from the new host.
  // Null `devices`: the new host's own device face.
  std::shared_ptr<Host> host() const;
  std::shared_ptr<DeviceFace> devices() const;
  bool ReplaceHost(std::shared_ptr<Host> host, std::string* error);
  bool ReplaceHost(std::shared_ptr<Host> host,
                   std::shared_ptr<DeviceFace> devices, std::string* error);

  // Connections accepted so far (for tests and tools).
  std::uint64_t connectionsAccepted() const;
  // Connections being served now: accepted, and not yet ended with their
  // devices closed (Host::CloseConnection has run for every other).
  std::uint64_t connectionsOpen() const;

  // The request log: from StartRequestLog (which empties it) to
  // StopRequestLog (which hands it over, oldest first), every request of
  // ops 1 to 4 on every connection. Nothing is logged otherwise.
  void StartRequestLog();
  std::vector<LoggedRequest> StopRequestLog();
  // The same as counts alone, from StartRequestCount (which sets them to
  // 0) to StopRequestCount.
  void StartRequestCount();
  RequestCounts StopRequestCount();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The endpoint the library of this process would use: SVFHBA_HOST, else the
// default of the platform.
std::string DefaultEndpoint();
// The library's own default, whatever SVFHBA_HOST says.
std::string BuiltInEndpoint();
// A socket path (in TMPDIR, else /tmp) or pipe name of this process alone,
// with `tag` in it, different at every call.
std::string UniqueEndpoint(const std::string& tag);

// A host served inside this process for a test or tool: picks a unique
// endpoint, starts a Server and points SVFHBA_HOST at it (the library of
// this process, and every child it starts, then reaches this host); gives
// the variable its old value back when destroyed. Construct it before
// other threads read the environment.
//
// Under Windows the registry mirror is on: test programs that use it share
// the registry of their Wine prefix and must run one at a time (SERIAL).
class InProcessHost {
 public:
  // Serves `host`, or the default topology when null.
  explicit InProcessHost(std::unique_ptr<Host> host = nullptr,
                         const std::string& tag = "inproc");
  // Serves `host` (the default topology when null) with `devices` in front
  // of its device face (see Server).
  InProcessHost(std::shared_ptr<Host> host, std::shared_ptr<DeviceFace> devices,
                const std::string& tag = "inproc");
  ~InProcessHost();
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }  // when !ok()
  Host& host() { return *server_.host(); }
  DeviceFace& devices() { return *server_.devices(); }
  Server& server() { return server_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  Server server_;
  bool ok_ = false;
  std::string error_;
  bool hadOld_ = false;
  std::string old_;
};

}  // namespace svfsim
