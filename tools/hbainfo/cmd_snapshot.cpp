/*
 * Captures what the adapters, fabric and units answer into one JSON topology and writes it to a
 * file or the standard output. RunSnapshot turns the options into capture settings and calls
 * SnapshotOf, which captures, anonymizes if asked and builds the document, in that order.
 * Meanwhile ProgressLine redraws a status line from its own thread; the capture feeds it through a
 * sink, and a mutex guards the text they share. The file is written after the capture has
 * finished, so an interrupted or failed capture writes none.
 */
#include "cmd_snapshot.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#include "command_support.h"
#include "os.h"
#include "snapshot_anonymize.h"
#include "snapshot_topology.h"
#include "text.h"

namespace hbainfo {

namespace {

// These words are both what --skip accepts and what RunSnapshot compares against, so a new one
// needs a line in each place.
constexpr const char* kSkipLuns = "luns";
constexpr const char* kSkipFabric = "fabric";
constexpr const char* kSkipStats = "stats";

// The progress line's pace and its widest text.
constexpr auto kTick = std::chrono::milliseconds(120);
constexpr std::size_t kMaxWidth = 100;

// One line on the error stream, redrawn as the capture goes: the calls made
// of those planned, and what the call being made asks. Erased at the end.
// Without a stream it shows nothing.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream* out) : out_(out) {
    if (out_ == nullptr) return;
    // If no thread can be started, the capture goes on without a progress line: the null stream
    // makes Sink() return null and the destructor do nothing.
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      out_ = nullptr;
    }
  }
  ~ProgressLine() {
    if (out_ == nullptr) return;
    {
      // The flag is set under the mutex so that Run() cannot miss it between testing it and
      // starting to wait. The lock is released before join(), since the thread needs it to finish.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    *out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  snapshot::ProgressSink Sink() {
    if (out_ == nullptr) return nullptr;
    // Called by the capture, this just replaces the text; drawing is left to the thread, so the
    // rate of calls does not set the rate of redraws. It holds this object's address and must not
    // be used after the object is gone.
    return [this](std::uint64_t made, std::uint64_t planned,
                  const std::string& what) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ = std::to_string(made) + " of " + std::to_string(planned) +
              " calls  " + Printable(what);
    };
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      std::string line = "snapshot: " + text_;
      if (line.size() > kMaxWidth) line.resize(kMaxWidth);
      const std::size_t width = line.size();
      // Blanks cover what a longer line left behind: after one of 60 characters, a line of 45 gets
      // 15 more. width_ keeps the widest so far, which the destructor needs to erase the line.
      if (line.size() < width_) line += std::string(width_ - line.size(), ' ');
      width_ = std::max(width_, width);
      *out_ << '\r' << line << std::flush;
      // The wait releases the mutex, which lets the sink change the text between redraws, and ends
      // early when the destructor sets the flag.
      cv_.wait_for(lock, kTick, [this] { return stop_; });
    }
  }

  std::ostream* out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string text_ = "starting";
  std::size_t width_ = 0;
  // Started in the constructor's body, when the members that Run() uses are already initialized.
  std::thread thread_;
};

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  // The two functions do the same but take their arguments in opposite order.
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The folder and the name of the output file.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  // Both separators count, on each platform. "out/a.json" gives "out" and "a.json", a bare
  // "a.json" gives the folder ".", and "/a.json" keeps "/" as its folder instead of an empty one.
  // A path ending in a separator gives an empty name, which RunSnapshot reports.
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    *dir = ".";
    *name = path;
  } else {
    *dir = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

}  // namespace

CLI::App* AddSnapshotCommand(CLI::App& app, SnapshotOptions* options) {
  CLI::App* c = app.add_subcommand(
      "snapshot",
      "record what the adapters, the fabric and the logical units answer, "
      "as a topology that svfsim --topology and hbainfo --sim serve back "
      "(every failed call recorded with its status)");
  c->add_option("-o,--output", options->output,
                "write it to FILE (whole or not at all); default: the "
                "standard output")
      ->type_name("FILE");
  c->add_flag("--anonymize", options->anonymize,
              "replace WWNs, serial numbers, symbolic names, IP addresses, "
              "the host name and the units' identifiers with stand-ins");
  c->add_option("--skip", options->skip,
                "leave out the LUNs (REPORT LUNS, the mapping, every unit's "
                "INQUIRY and READ CAPACITY), the fabric (the name server, "
                "RLS, RPS and RNID of the remote ports) or the statistics; "
                "may be repeated, or a list: --skip luns,fabric")
      ->type_name("WHAT")
      ->delimiter(',')
      ->check(CLI::IsMember({kSkipLuns, kSkipFabric, kSkipStats}));
  return c;
}

Json SnapshotOf(const HBA_ENTRYPOINTSV2& table, const HostCheck& host,
                const snapshot::CaptureOptions& options, bool anonymize,
                const std::string& tool, snapshot::Capture* out) {
  snapshot::Capture capture = snapshot::CaptureMachine(table, host, options);
  snapshot::HeaderFacts facts;
  facts.captured = UtcNow();
  facts.host = os::HostName();
  facts.tool = tool;
  facts.library = capture.library;
  // The loader is taken to be in use when the callback that names an adapter's library is set, as
  // RunSnapshot does for such a source.
  facts.throughLoader = static_cast<bool>(options.adapterLibrary);
  facts.anonymized = anonymize;
  facts.skip = options.skip;
  // This has to come before the document is built, which copies from both the capture and the
  // facts; the host name is held in the facts and needs replacing separately.
  if (anonymize) {
    snapshot::Anonymize(capture);
    facts.host = snapshot::kAnonymousHost;
  }
  Json doc = snapshot::SnapshotDocument(capture, facts);
  // Moved out last, since the document is made from it. With anonymize set, the caller gets the
  // anonymized capture.
  if (out != nullptr) *out = std::move(capture);
  return doc;
}

int RunSnapshot(const AdapterSource& source, const SnapshotOptions& options,
                const HostCheck& host, bool json, bool progress,
                const std::string& tool, std::ostream& out, std::ostream& err) {
  snapshot::CaptureOptions capture;
  for (const std::string& s : options.skip) {
    if (s == kSkipLuns) capture.skip.luns = true;
    if (s == kSkipFabric) capture.skip.fabric = true;
    if (s == kSkipStats) capture.skip.stats = true;
  }
  capture.libraryPath = source.path();
  if (source.throughLoader()) {
    // Holds the source by reference, which is enough because the capture ends before this function
    // returns.
    capture.adapterLibrary = [&source](std::uint32_t index) {
      return source.AdapterLibrary(index);
    };
  }
  // Ctrl-C and SIGTERM end the capture between two calls.
  os::CatchStopSignals();
  capture.stopped = os::StopSignalled;

  Json doc;
  snapshot::Capture figures;
  try {
    // Lives inside the try block so that the line is erased and its thread joined before a handler
    // below prints its message. JSON output turns it off.
    ProgressLine line(progress && !json ? &err : nullptr);
    capture.progress = line.Sink();
    doc = SnapshotOf(source.table(), host, capture, options.anonymize, tool,
                     &figures);
  } catch (const snapshot::Interrupted&) {
    PrintMessage("snapshot interrupted: nothing written", err);
    return kExitInterrupted;
  } catch (const Failure& caught) {
    ReportFailure(WithHostCheck(caught, host), json, out, err);
    return WithHostCheck(caught, host).exitCode;
  }
  // Texts come from the adapters: bytes that are not UTF-8 are replaced
  // rather than failing the whole file.
  const std::string text =
      doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  // Here the output stream carries the snapshot itself, so neither the summary nor the JSON report
  // is added to it.
  if (options.output.empty()) {
    out << text;
    return kExitOk;
  }
  std::string dir, name, why;
  SplitPath(options.output, &dir, &name);
  // An empty name is caught first, so no write is tried and the reason is given here instead of in
  // why.
  if (name.empty() || !os::WriteFileReplacing(dir, name, text, &why)) {
    ReportFailure(kExitCallFailed,
                  "cannot write the snapshot to " + options.output + ": " +
                      (name.empty() ? "it names a folder" : why),
                  json, out, err);
    return kExitCallFailed;
  }
  // The failed calls are counted from the document's own header, so the summary agrees with what
  // was written. They do not change the exit code.
  const Json& header = doc["snapshot"];
  const std::size_t failed = header["failedCalls"].size();
  const std::size_t notReplayed = header["notReplayed"].size();
  if (json) {
    Json report;
    report["snapshot"] = {{"file", options.output},
                          {"format", doc["format"]},
                          {"adapters", figures.adapters.size()},
                          {"calls", figures.made},
                          {"failed_calls", failed},
                          {"not_replayed", notReplayed},
                          {"anonymized", options.anonymize}};
    report["adapters"] = Json::array();
    for (const Json& a : header["adapters"]) {
      report["adapters"].push_back(
          {{"index", a["index"]}, {"name", a["name"]}});
    }
    out << report.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  } else {
    out << "Snapshot of " << figures.adapters.size()
        << (figures.adapters.size() == 1 ? " adapter" : " adapters")
        << " written to " << Printable(options.output) << '\n'
        << "  Calls: " << figures.made << ", " << failed
        << " failed (listed in its header)\n";
    if (notReplayed != 0) {
      out << "  Not replayed: " << notReplayed
          << " answers the simulated host cannot give back (listed in its "
             "header)\n";
    }
  }
  return kExitOk;
}

}  // namespace hbainfo
