/*
 * Parses the metrics command's durations and listen addresses, refuses combinations of options
 * that cannot work together, and runs the command in one of three ways: write once, write at a
 * fixed rate, or answer HTTP requests. Each way refreshes one MetricsCollector, takes an
 * exposition from Scrape() and turns it into text. The long-running ways refresh the adapters once
 * on the calling thread and then leave the refreshing to InventoryThread, which shares the
 * collector with the scrapes. The collector has to outlive that thread and the HTTP server, which
 * the order of the locals in RunMetrics ensures.
 */
#include "cmd_metrics.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <ostream>
#include <thread>

#include "commands.h"
#include "os.h"

namespace hbainfo {

namespace {

using Millis = std::chrono::milliseconds;

// ParseDuration accepts both ends of this range. The lower one also keeps a parsed interval above
// zero, which the catch-up loop in RunMetrics needs in order to end.
constexpr Millis kMinDuration{100};
constexpr Millis kMaxDuration = std::chrono::hours(24 * 7);
// The longest single sleep in SleepUntil, and so about the longest that a stop goes unnoticed
// there.
constexpr Millis kStopLook{100};
constexpr unsigned long kMaxPort = 65535;

struct Unit {
  const char* suffix;
  long long millis;
};
// Longest suffix first, so that "ms" is not read as "s".
constexpr Unit kUnits[] = {
    {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}, {"d", 86400000},
};

// "5m" for 300000 ms: the largest unit that divides it.
std::string DurationText(Millis d) {
  // Goes from days down to milliseconds, as kUnits has its largest unit last. 90000 ms is no
  // multiple of a day, an hour or a minute, so it becomes "90s".
  for (std::size_t i = std::size(kUnits); i-- > 0;) {
    if (d.count() % kUnits[i].millis == 0) {
      return std::to_string(d.count() / kUnits[i].millis) + kUnits[i].suffix;
    }
  }
  return std::to_string(d.count()) + "ms";
}

// The limit of nine digits keeps the later conversions in range: 999999999 fits std::stoul even
// where unsigned long has 32 bits, and that many days, about 8.6e16 ms, fit a long long.
bool Digits(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         s.find_first_not_of("0123456789") == std::string::npos;
}

// Waits until `until` or a stop, looking at the stop every kStopLook.
// True when it was stopped.
bool SleepUntil(std::chrono::steady_clock::time_point until,
                bool (*stopRequested)()) {
  for (;;) {
    // The stop is looked at before the clock, so it wins when both are due. With a null
    // stopRequested nothing ends the wait early.
    if (stopRequested != nullptr && stopRequested()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kStopLook));
  }
}

// The inventory's own thread: the remote ports at once, then both parts
// every interval, until stopped.
class InventoryThread {
 public:
  // The caller must have refreshed the adapters already: the first pass covers only the remote
  // ports, and the adapters get their turn after one interval.
  InventoryThread(MetricsCollector& c, Millis interval)
      : collector_(c), thread_([this, &c, interval] {
          std::unique_lock<std::mutex> hold(mu_);
          for (;;) {
            // The mutex is free during a pass, so the destructor can set stop_ while one is
            // running.
            hold.unlock();
            Pass(c, &MetricsCollector::RefreshRemotePorts);
            hold.lock();
            // The predicate is tested before the wait, so a stop set during the pass ends the
            // thread at once, not after a whole interval.
            if (cv_.wait_for(hold, interval, [this] { return stop_; })) {
              return;
            }
            hold.unlock();
            Pass(c, &MetricsCollector::RefreshAdapters);
            hold.lock();
            if (stop_) return;
          }
        }) {}
  ~InventoryThread() {
    {
      // Setting stop_ under the mutex keeps the thread from missing the notification between its
      // test of stop_ and its sleep.
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    collector_.Stop();
    // Waits for a pass still in progress, since the thread uses this object's members and the
    // collector.
    thread_.join();
  }
  InventoryThread(const InventoryThread&) = delete;
  InventoryThread& operator=(const InventoryThread&) = delete;

 private:
  // One pass; a failure of the tool itself (no memory) loses that pass,
  // not the exporter, and the next interval tries again.
  static void Pass(MetricsCollector& c, void (MetricsCollector::*pass)()) {
    // An exception leaving the thread's function would end the whole process through
    // std::terminate.
    try {
      (c.*pass)();
    } catch (const std::exception&) {
    }
  }

  MetricsCollector& collector_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Declared last because its function uses mu_, cv_ and stop_ as soon as it starts; they must be
  // constructed by then.
  std::thread thread_;
};

// Writes one exposition where the options say. Says when writing starts
// failing and when it works again; true when written.
class Writer {
 public:
  Writer(const MetricsOptions& o, std::ostream& out, std::ostream& err)
      : o_(o), out_(out), err_(err) {}

  bool Write(const std::string& text) {
    std::string error;
    bool ok = true;
    if (o_.textfile) {
      ok = os::WriteFileReplacing(o_.textfileDir, kMetricsTextFile, text,
                                  &error);
    } else {
      out_ << text;
      if (o_.interval) out_ << '\n';  // a blank line between documents
      out_.flush();
      ok = static_cast<bool>(out_);
      error = "cannot write the metrics to the standard output";
    }
    // ok equal to failing_ means the state has changed. The first failure finds both false and is
    // reported, the second finds failing_ true and stays quiet, and the next success finds both
    // true and reports the recovery.
    if (ok != failing_) return ok;
    failing_ = !ok;
    err_ << "hbainfo: metrics: "
         << (ok ? "writing " + Target() + " works again" : error) << '\n';
    err_.flush();
    return ok;
  }

 private:
  std::string Target() const {
    return o_.textfile ? o_.textfileDir + "/" + kMetricsTextFile
                       : std::string("the standard output");
  }

  const MetricsOptions& o_;
  std::ostream& out_;
  std::ostream& err_;
  bool failing_ = false;
};

}  // namespace

std::optional<Millis> ParseDuration(const std::string& text) {
  for (const Unit& u : kUnits) {
    const std::string suffix = u.suffix;
    if (text.size() <= suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string number = text.substr(0, text.size() - suffix.size());
    // "5m" leaves 5 and gives 300000 ms. "1h30m" also ends in m but leaves "1h30", so combined
    // units are refused here.
    if (!Digits(number)) return std::nullopt;
    const Millis d{std::stoll(number) * u.millis};
    if (d < kMinDuration || d > kMaxDuration) return std::nullopt;
    return d;
  }
  if (!Digits(text)) return std::nullopt;
  // A plain number counts seconds: "90" gives 90000 ms, while "0" falls below kMinDuration.
  const Millis d{std::stoll(text) * 1000};
  if (d < kMinDuration || d > kMaxDuration) return std::nullopt;
  return d;
}

std::optional<ListenAddress> ParseListenAddress(const std::string& text,
                                                std::string* why) {
  ListenAddress a;
  a.host = kDefaultMetricsAddress;
  std::string port = text;
  // The last colon separates the port, so the colons of a bracketed IPv6 address stay with the
  // host.
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      *why = "write an IPv6 address in brackets: [" + host + "]:PORT";
      return std::nullopt;
    }
    if (host.empty()) {
      *why = "no address before the port (127.0.0.1:" + port +
             " for this machine alone, 0.0.0.0:" + port + " for every one)";
      return std::nullopt;
    }
    a.host = host == "localhost" ? kDefaultMetricsAddress : host;
  }
  // Digits must come first, because std::stoul throws on text that does not start with a number.
  if (!Digits(port) || std::stoul(port) > kMaxPort) {
    *why = "not a port number from 0 to 65535: " + port;
    return std::nullopt;
  }
  a.port = static_cast<std::uint16_t>(std::stoul(port));
  return a;
}

std::string MetricsUsageProblem(const MetricsOptions& o) {
  if (o.listen && o.textfile) {
    return "metrics: --listen serves the metrics itself and --textfile "
           "writes them for a textfile collector; use one of them";
  }
  if (o.listen && o.interval) {
    return "metrics: --listen scrapes when asked; --interval is for the "
           "standard output and --textfile";
  }
  if (o.listen && !HttpServerAvailable()) {
    return "metrics: this hbainfo has no HTTP server (it was built without "
           "Boost.Beast; scripts/setup installs libboost-dev): use --textfile";
  }
  // Without --listen or --interval RunMetrics would write once and return, which is no use to a
  // service.
  if (o.service && !o.listen && !o.interval) {
    return "metrics --service runs until the service is stopped: give "
           "--listen, or --interval with --textfile";
  }
  if (o.service && !os::ServiceSupported()) {
    return "metrics --service is for the Windows service control manager; "
           "elsewhere run hbainfo metrics under the system's service "
           "manager as it is (docs/guide.md, \"Monitoring\")";
  }
  return "";
}

int RunMetrics(const MetricsSource& source, const MetricsOptions& o,
               bool (*stopRequested)(), std::ostream& out, std::ostream& err) {
  const bool once = !o.listen && !o.interval;
  // Declared before the inventory and the HTTP server, which refer to it, so that it is destroyed
  // after both, also on the early returns.
  MetricsCollector collector(source, !once, &err);
  Writer writer(o, out, err);
  if (once) {
    collector.RefreshAdapters();
    collector.RefreshRemotePorts();
    return writer.Write(WriteTextFormat(collector.Scrape())) ? kExitOk
                                                             : kExitCallFailed;
  }

  // The adapters are known before the first scrape; their remote ports
  // follow on the inventory's thread.
  collector.RefreshAdapters();
  InventoryThread inventory(collector, o.inventoryInterval);
  if (o.listen) {
    MetricsHttpServer::Options server;
    server.address = o.listenAddress;
    server.requestTimeout = o.requestTimeout;
    std::string error;
    const std::unique_ptr<MetricsHttpServer> http = MetricsHttpServer::Start(
        server,
        [&collector](bool openMetrics) {
          const Exposition x = collector.Scrape();
          return openMetrics ? MetricsHttpServer::Reply{kOpenMetricsContentType,
                                                        WriteOpenMetrics(x)}
                             : MetricsHttpServer::Reply{kTextFormatContentType,
                                                        WriteTextFormat(x)};
        },
        &error);
    if (http == nullptr) {
      err << "hbainfo: metrics: " << error << '\n';
      return kExitCallFailed;
    }
    err << "hbainfo: metrics on http://" << http->Bound()
        << "/metrics; remote ports and LUNs every "
        << DurationText(o.inventoryInterval) << '\n';
    err.flush();
    http->Serve([stopRequested] {
      return stopRequested != nullptr && stopRequested();
    });
    return kExitOk;
  }

  // The first document is written without waiting. With an interval of 15 s and a scrape that
  // takes 20 s, next moves from 0 to 15 and on to 30, so the turn at 15 is dropped and the rhythm
  // stays on multiples of 15.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // A failed text file is tried again at the next interval; only a failed standard output ends
    // the command.
    if (!writer.Write(WriteTextFormat(collector.Scrape())) && !o.textfile) {
      return kExitCallFailed;  // the output is gone
    }
    // At a fixed rate; a scrape that overran skips what it missed.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += *o.interval;
    if (SleepUntil(next, stopRequested)) return kExitOk;
  }
}

}  // namespace hbainfo
