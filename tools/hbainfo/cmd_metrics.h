// metrics: the adapters' link health as Prometheus metrics
// (docs/hbainfo.md, "metrics"). Once to standard output or into a
// textfile collector's folder; again every --interval; or as an HTTP
// server of /metrics (--listen). The long-running modes also count the
// adapters' events and refresh the inventory of remote ports and LUNs
// every --inventory-interval.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "metrics_collector.h"
#include "metrics_http.h"

namespace hbainfo {

// The file the textfile mode writes into its folder.
inline constexpr const char* kMetricsTextFile = "svfc.prom";
inline constexpr std::chrono::minutes kDefaultInventoryInterval{5};

struct MetricsOptions {
  bool textfile = false;
  std::string textfileDir;  // --textfile DIR
  std::optional<std::chrono::milliseconds> interval;
  bool listen = false;
  ListenAddress listenAddress;  // --listen [ADDR:PORT]
  std::chrono::milliseconds inventoryInterval = kDefaultInventoryInterval;
  bool service = false;  // --service: under the Windows service manager
  // The HTTP server's request time-out (not an option: the tests shorten
  // it).
  std::chrono::milliseconds requestTimeout{10000};
};

// "500ms", "15s", "5m", "1h", "1d", or a number of seconds; from 100 ms to
// 7 days. Empty optional otherwise.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text);

// "127.0.0.1:18140", "[::1]:18140", "localhost:18140" (127.0.0.1), or a
// port alone (on 127.0.0.1); port 0 takes any free port. Empty optional,
// with *why, otherwise.
std::optional<ListenAddress> ParseListenAddress(const std::string& text,
                                                std::string* why);

// What is wrong with the options taken together, or an empty text.
std::string MetricsUsageProblem(const MetricsOptions& options);

// Runs the command; the exposition goes to `out` (without --textfile and
// --listen), messages to `err`. The long-running modes end when
// stopRequested() is true (asked about ten times a second). Returns an
// ExitCode: 0 when it wrote or served as asked, 1 when the file or the
// output cannot be written or the address cannot be listened on.
int RunMetrics(const MetricsSource& source, const MetricsOptions& options,
               bool (*stopRequested)(), std::ostream& out, std::ostream& err);

}  // namespace hbainfo
