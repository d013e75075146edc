// The per-call measure and the run's summary.
#include "call_meter.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "heap_count.h"
#include "placement.h"
#include "svf/driver_records.h"

namespace svfbench {

namespace {

namespace drv = svf::drv;
using Clock = std::chrono::steady_clock;

using Row = CallFigures;

// Held by KeepRow, NoteSummaryLine and PrintSummary while they touch the rows and tables below.
std::mutex gSummaryLock;
std::vector<std::pair<std::string, Row>> gRows;  // in the order first run
struct Table {
  std::string header;
  std::vector<std::pair<std::string, std::string>> lines;  // key, line
};
std::vector<std::pair<std::string, Table>> gTables;  // in the order first noted
// Empty until the first MeasureCall fills it; PrintSummary shows "?" when no call was measured.
std::string gLoadAtStart;

// A benchmark function may run several times under one name. The latest result replaces the
// earlier one but keeps its place, so the summary has one row per call, in the order first run.
void KeepRow(const std::string& name, const Row& row) {
  std::lock_guard<std::mutex> hold(gSummaryLock);
  for (auto& [n, r] : gRows) {
    if (n == name) {
      r = row;
      return;
    }
  }
  gRows.emplace_back(name, row);
}

// The first three fields of the file. When it cannot be read, the strings stay empty and only the
// two separating spaces come back.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Minor and major faults of the calling thread alone, counted since the thread began, so only the
// difference of two readings says anything about a call.
std::uint64_t ThreadFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<std::uint64_t>(u.ru_minflt + u.ru_majflt);
}

// The calls whose page faults and heap growth are counted, at most.
constexpr std::size_t kFaultCalls = 200;

// The samples of the two series: the latest kMaxSamples of each, in
// areas obtained once for the whole run, so that measuring allocates and
// frees nothing of a size that would move the C library's own thresholds
// (what it maps on its own and when it gives memory back) between the
// calls measured.
constexpr std::size_t kMaxSamples = 1 << 16;

// A ring of fixed size. count() is the number of samples ever added since Clear(), which can
// exceed the number kept.
class Samples {
 public:
  Samples() : values_(kMaxSamples) {}
  void Clear() { count_ = 0; }
  // Sample 65536 (counting from 0) lands in slot 0 again and overwrites the oldest.
  void Add(double v) { values_[count_++ % kMaxSamples] = v; }
  std::size_t count() const { return count_; }
  // The median of what is kept; orders the kept values.
  double Median() {
    const std::size_t n = std::min(count_, kMaxSamples);
    if (n == 0) return 0;
    auto first = values_.begin();
    std::nth_element(first, first + n / 2, first + n);
    const double upper = values_[n / 2];
    if (n % 2 != 0) return upper;
    // With an even count, nth_element has left the smaller half in front, so its largest value is
    // the lower of the two middle ones. For 4, 1, 3, 2: the upper middle is 3, the largest of the
    // front half is 2, and the median is 2.5.
    return (*std::max_element(first, first + n / 2) + upper) / 2;
  }

 private:
  std::vector<double> values_;
  std::size_t count_ = 0;
};

// Like the two series after it, built on first use and then kept for the run; each measure clears
// it and starts over.
Samples& CallSamples() {
  static Samples s;
  return s;
}
Samples& BareSamples() {
  static Samples s;
  return s;
}
Samples& ThreadSamples() {
  static Samples s;
  return s;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

BareLink& Link() {
  static BareLink link;
  return link;
}

std::string Mismatch(const PlatformCalls& counted,
                     const PlatformCalls& expected) {
  return "counted " + CallsText(counted) + ", the algorithm gives " +
         CallsText(expected);
}

}  // namespace

// Works from the recorded requests, not from the allocator. An RPL with 256 bytes of room and a
// shorter request counts two buffers: 116 + 256 = 372 bytes for the envelope and 256 + 8 = 264 for
// the answer area, 636 in all.
HeapFigure RequestBuffers(const Exchanges& log) {
  HeapFigure f;
  for (const DriverRequest& r : DriverRequests(log)) {
    ++f.allocations;
    f.bytes += drv::envelope::kSize + std::max(r.requestLength, r.responseRoom);
    if (r.controlCode == drv::DrvGetData && r.subCode == drv::DataTargetList) {
      ++f.allocations;
      f.bytes += drv::targets::kSize;
    } else if (r.controlCode == drv::DrvScsiPassThrough) {
      ++f.allocations;  // the record goes out as the request
      f.bytes += r.requestLength;
    } else if (r.controlCode == drv::DrvElsPassThrough) {
      const std::uint8_t code = r.elsCode;
      if (code == drv::els::kRpl) {
        ++f.allocations;  // room for a reject beyond the caller's room
        f.bytes += r.responseRoom + drv::els::kRejectSize;
      } else if (code == drv::els::kRlir) {
        ++f.allocations;
        f.bytes += r.responseRoom;
      }
    }
  }
  return f;
}

// Runs in four phases: an untimed first pass, a recorded pass whose counts must match the expected
// ones, the timed loop, and a last untimed pass for page faults and heap growth. A failure in any
// phase ends the measure and leaves its reason in the summary row.
CallFigures MeasureCall(benchmark::State& state, const CallCase& c) {
  if (gLoadAtStart.empty()) gLoadAtStart = LoadAverage();
  Row row;
  row.expected = c.expected;
  auto fail = [&](const std::string& why) {
    row.error = why;
    KeepRow(c.name, row);
    state.SkipWithError(why.c_str());
    return row;
  };
  // A missing before or after counts as a success.
  auto step = [](const std::function<bool()>& f) { return !f || f(); };

  // A case leaves the call empty when its own setup failed, as HBA_SetRNIDMgmtInfo does when the
  // first read fails.
  if (!c.call) return fail("the call cannot be prepared");
  // Once untimed, so that what is made on first use is made.
  if (!step(c.before) || !c.call() || !step(c.after)) {
    return fail("the call failed");
  }
  bool ok = true;
  // The three steps are recorded apart, so that only the call's own exchanges are counted and
  // compared; those of before and after serve the replay alone.
  const Exchanges before =
      c.before ? Record([&] { ok &= c.before(); }) : Exchanges{};
  const Exchanges log = Record([&] { ok &= c.call(); });
  const Exchanges after =
      c.after ? Record([&] { ok &= c.after(); }) : Exchanges{};
  if (!ok) return fail("the call failed");
  row.counted = CountCalls(log);
  HeapFigure parts = RequestBuffers(log);
  parts.allocations += c.ownAreas.allocations;
  parts.bytes += c.ownAreas.bytes;
  row.parts = parts;
  // Checked ahead of the timing, so no times are reported for a call whose exchanges differ from
  // the algorithm's.
  if (!(row.counted == c.expected))
    return fail(Mismatch(row.counted, c.expected));

  Replay bareBefore(before), bare(log), bareAfter(after);
  if (!Link().Reserve(before) || !Link().Reserve(log) ||
      !Link().Reserve(after)) {
    return fail("the exchanges cannot be replayed");
  }

  Samples& calls = CallSamples();
  Samples& bares = BareSamples();
  Samples& threads = ThreadSamples();
  calls.Clear();
  bares.Clear();
  threads.Clear();
  HeapCount heap;
  // The bare run goes first in every other iteration, so that neither
  // series always follows the other.
  auto runBare = [&](double* seconds) {
    // One map passes through all three replays of a run, and each run starts with an empty one.
    DeviceMap devices;
    if (!bareBefore.Run(Link(), devices)) return false;
    const Clock::time_point t0 = Clock::now();
    const bool replayed = bare.Run(Link(), devices);
    const Clock::time_point t1 = Clock::now();
    *seconds = Seconds(t0, t1);
    // The results are looked at after the second clock reading; bareAfter and the thread part also
    // stay outside the bare time.
    if (!replayed || !bareAfter.Run(Link(), devices)) return false;
    if (c.threadPart) {
      const double t = c.threadPart();
      if (t < 0) return false;
      threads.Add(t);
    }
    return true;
  };
  std::uint64_t iteration = 0;
  for (auto _ : state) {
    // Iteration 0 runs the call first, iteration 1 the bare exchanges, and so on in turn; either
    // way each iteration gives one sample to both series.
    const bool bareFirst = (iteration++ & 1) != 0;
    double bareSeconds = 0;
    if (bareFirst && !runBare(&bareSeconds)) return fail("the replay failed");
    if (!step(c.before)) return fail("the call's preparation failed");
    // The heap counters are read outside the two clock readings, so reading them adds nothing to
    // the call's time.
    const HeapCount h0 = ThreadHeapCount();
    const Clock::time_point t0 = Clock::now();
    const bool done = c.call();
    const Clock::time_point t1 = Clock::now();
    const HeapCount h1 = ThreadHeapCount();
    if (!done) return fail("the call failed");
    heap.allocations += h1.allocations - h0.allocations;
    heap.bytes += h1.bytes - h0.bytes;
    if (!step(c.after)) return fail("the call's clean-up failed");
    if (!bareFirst && !runBare(&bareSeconds)) return fail("the replay failed");
    // Only the call's time is handed to the benchmark; preparation, clean-up and replay stay out
    // of it.
    state.SetIterationTime(Seconds(t0, t1));
    calls.Add(Seconds(t0, t1));
    bares.Add(bareSeconds);
  }
  // The heap totals cover every iteration, so they are divided by the full count and not by the
  // samples kept. The lower bound of 1 avoids a division by zero.
  const double n = static_cast<double>(std::max<std::size_t>(calls.count(), 1));
  row.callUs = calls.Median() * 1e6;
  // With no exchanges, the bare series would hold only the cost of reading the clock, so 0 is
  // reported.
  row.bareUs = bare.empty() ? 0 : bares.Median() * 1e6;
  if (c.threadPart) row.threadUs = threads.Median() * 1e6;
  row.allocs = static_cast<double>(heap.allocations) / n;
  row.bytes = static_cast<double>(heap.bytes) / n;

  // Page faults and heap growth in calls of their own, untimed: asking
  // the system for the thread's faults costs a call's time of its own.
  const std::size_t sampled = std::min<std::size_t>(calls.count(), kFaultCalls);
  std::uint64_t faults = 0;
  std::uint64_t grown = 0;
  for (std::size_t i = 0; i < sampled; ++i) {
    if (!step(c.before)) return fail("the call's preparation failed");
    const std::uint64_t f0 = ThreadFaults();
    const std::uint64_t mapped0 = ThreadHeapCount().mappedBytes;
    // Reset last before the call and read first after it, so that the other readings fall outside
    // the window of the peak.
    const std::uintptr_t break0 = ResetPeakBreak();
    const bool done = c.call();
    const std::uintptr_t peak = PeakBreak();
    const std::uint64_t mapped1 = ThreadHeapCount().mappedBytes;
    const std::uint64_t f1 = ThreadFaults();
    if (!done || !step(c.after)) return fail("the call failed");
    faults += f1 - f0;
    // The peak is used rather than the final break, so memory obtained and given back within the
    // call still counts.
    grown += (peak - break0) + (mapped1 - mapped0);
  }
  const double m = static_cast<double>(std::max<std::size_t>(sampled, 1));
  row.faults = static_cast<double>(faults) / m;
  row.grownBytes = static_cast<double>(grown) / m;
  KeepRow(c.name, row);

  state.counters["call_us"] = row.callUs;
  state.counters["bare_us"] = row.bareUs;
  if (!bare.empty()) {
    // A call of 50 µs with 40 µs of bare exchanges has an own share of 20 %; a thread part of 5 µs
    // would leave 10 % in the counter below.
    state.counters["own_pct"] = 100.0 * (row.callUs - row.bareUs) / row.callUs;
  }
  // threadUs is still -1 when the case has no thread part.
  if (row.threadUs >= 0 && row.callUs > 0) {
    state.counters["thread_us"] = row.threadUs;
    state.counters["own_less_thread_pct"] =
        100.0 * (row.callUs - row.bareUs - row.threadUs) / row.callUs;
  }
  state.counters["exchanges"] = static_cast<double>(row.counted.total());
  state.counters["allocs"] = row.allocs;
  state.counters["heap_bytes"] = row.bytes;
  state.counters["parts_allocs"] = static_cast<double>(parts.allocations);
  state.counters["parts_bytes"] = static_cast<double>(parts.bytes);
  state.counters["faults"] = row.faults;
  state.counters["grown_bytes"] = row.grownBytes;
  state.SetLabel(CallsText(row.counted) + " as the algorithm gives");
  return row;
}

void NoteSummaryLine(const std::string& title, const std::string& header,
                     const std::string& key, const std::string& line) {
  std::lock_guard<std::mutex> hold(gSummaryLock);
  for (auto& [t, table] : gTables) {
    if (t != title) continue;
    for (auto& [k, l] : table.lines) {
      if (k == key) {
        // Replaced in place, so the table keeps the order in which its keys first came.
        l = line;
        return;
      }
    }
    table.lines.emplace_back(key, line);
    return;
  }
  gTables.push_back({title, Table{header, {{key, line}}}});
}

void PrintSummary() {
  std::lock_guard<std::mutex> hold(gSummaryLock);
  std::printf(
      "\n## Summary\n\nLoad average at the start %s, at the end %s; "
      "%s.\n",
      gLoadAtStart.empty() ? "?" : gLoadAtStart.c_str(), LoadAverage().c_str(),
      PlacementText().c_str());
  if (!gRows.empty()) {
    std::printf(
        "\n| Call | Platform calls (= the algorithm's) | Call µs | Bare µs | "
        "Own | Allocations (the algorithm's) | Bytes (the algorithm's) | "
        "Page faults | Heap growth |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  }
  for (const auto& [name, r] : gRows) {
    // A failed measure shows its message in the second column and leaves the seven figures blank.
    if (!r.error.empty()) {
      std::printf("| `%s` | **%s** | | | | | | | |\n", name.c_str(),
                  r.error.c_str());
      continue;
    }
    // Stays as it is for a call without exchanges, where the share would be a meaningless 100 %.
    char own[32] = "no exchange";
    if (r.counted.total() != 0 && r.callUs > 0) {
      std::snprintf(own, sizeof own, "%.1f %%",
                    100.0 * (r.callUs - r.bareUs) / r.callUs);
    }
    std::printf(
        "| `%s` | %s | %.1f | %.1f | %s | %.0f (%llu) | %.0f (%llu) | "
        "%.1f | %.0f |\n",
        name.c_str(), CallsText(r.counted).c_str(), r.callUs, r.bareUs, own,
        r.allocs, static_cast<unsigned long long>(r.parts.allocations), r.bytes,
        static_cast<unsigned long long>(r.parts.bytes), r.faults, r.grownBytes);
  }
  bool threadHeader = false;
  for (const auto& [name, r] : gRows) {
    if (!r.error.empty() || r.threadUs < 0 || r.callUs <= 0) continue;
    // The heading waits for the first row that has a thread part, so a run without one prints no
    // empty table.
    if (!threadHeader) {
      threadHeader = true;
      std::printf(
          "\n### The dispatch thread's start and end\n\n"
          "The thread that the call's algorithm starts or ends, done bare "
          "through the platform beside the bare exchanges:\n\n"
          "| Call | Call µs | Bare µs | Thread µs (bare) | Own | "
          "Own less the thread |\n|---|---:|---:|---:|---:|---:|\n");
    }
    std::printf("| `%s` | %.1f | %.1f | %.1f | %.1f %% | %.1f %% |\n",
                name.c_str(), r.callUs, r.bareUs, r.threadUs,
                100.0 * (r.callUs - r.bareUs) / r.callUs,
                100.0 * (r.callUs - r.bareUs - r.threadUs) / r.callUs);
  }
  // Headers and lines are printed as they were given; their columns must already agree.
  for (const auto& [title, table] : gTables) {
    std::printf("\n%s\n\n%s\n", title.c_str(), table.header.c_str());
    for (const auto& [key, line] : table.lines)
      std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

}  // namespace svfbench
