// `hbainfo metrics --listen`: the HTTP server of /metrics. Built on
// Boost.Beast and Boost.Asio (Debian's header-only Boost, which builds for
// Linux and, with mingw-w64, for Windows); a build made without Boost has
// no server (HttpServerAvailable() is false) and refuses --listen.
//
// GET (and HEAD) of /metrics answer 200 with the exposition: OpenMetrics
// when the Accept header asks for it (WantsOpenMetrics), else the text
// format. Every other path answers 404, another method on /metrics 405.
// Connections are kept alive as the client asks. A client that sends no
// whole request head within the request time-out (or none between two
// requests) is dropped, as is a head larger than 8 KiB; at most
// `maxConnections` are served at once (more are closed when accepted).
// Requests are answered one at a time on the serving thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hbainfo {

// The default port of --listen: outside the range 9100-9999 from which the
// Prometheus exporters' ports are handed out (docs/hbainfo.md, "metrics").
inline constexpr std::uint16_t kDefaultMetricsPort = 18140;
inline constexpr const char* kDefaultMetricsAddress = "127.0.0.1";

struct ListenAddress {
  // An IPv4 or IPv6 address (without brackets).
  std::string host = kDefaultMetricsAddress;
  std::uint16_t port = kDefaultMetricsPort;
};

bool HttpServerAvailable();

class MetricsHttpServer {
 public:
  struct Options {
    ListenAddress address;
    std::chrono::milliseconds requestTimeout{10000};
    std::size_t maxConnections = 16;
  };
  struct Reply {
    std::string contentType;
    std::string body;
  };
  // Makes the answer of one GET /metrics; `openMetrics` says which format
  // the client asked for. A throw answers 500.
  using Handler = std::function<Reply(bool openMetrics)>;

  // Binds and listens. Null with *error when the address cannot be had.
  static std::unique_ptr<MetricsHttpServer> Start(const Options& options,
                                                  Handler handler,
                                                  std::string* error);
  ~MetricsHttpServer();
  MetricsHttpServer(const MetricsHttpServer&) = delete;
  MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

  // "127.0.0.1:18140": the address bound (with the port chosen for 0).
  std::string Bound() const;
  std::uint16_t port() const;

  // Serves on the calling thread until stopRequested() is true (asked
  // about ten times a second). Connections still open are closed.
  void Serve(const std::function<bool()>& stopRequested);

  struct Impl;

 private:
  explicit MetricsHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hbainfo
