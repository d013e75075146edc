// The measure of one API call against its own exchanges (docs/benchmarks.md,
// "Every call"): the call's exchanges are recorded once from the host's
// request log and counted; then each iteration times the call and, right
// after it, the same exchanges sent bare through the transport, so that
// both series see the same moments of the machine. The medians of the two
// series give the call's own share; the calling thread's heap use, page
// faults and heap growth are counted over the calls alone.
//
// Every measured call also gets a row of the summary that main prints at
// the end of the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exchanges.h"

namespace svfbench {

// The heap buffers one call obtains: their number and bytes.
struct HeapFigure {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
};

// The buffers the algorithms obtain from the heap for the driver requests
// of a log (an envelope whose answer goes into the caller's area is whole
// pages of its own, and counts the same): one envelope of 116 +
// max(request, room) bytes per request,
// and, by the request's kind, the caller's own area (a 176136-byte target
// list per DataTargetList request, the pass-through record per SCSI
// command, the RPL answer area of room + 8 bytes). Areas that belong to
// the call as a whole (the mapping walk's) are added by its case.
HeapFigure RequestBuffers(const Exchanges& log);

struct CallCase {
  std::string name;  // the standard's name of the call
  // The call; false when it did not do what it should (the benchmark then
  // fails). Before and after run around every call, untimed, with their
  // own exchanges replayed around the bare run (an open before a close, a
  // close after an open); either may be empty.
  std::function<bool()> call;
  std::function<bool()> before;
  std::function<bool()> after;
  // What the algorithm implies for the topology served.
  PlatformCalls expected;
  // Heap areas of the call beyond those of its requests.
  HeapFigure ownAreas;
  // The thread the call's algorithm starts or ends beside its exchanges
  // (a callback registration starts its dispatch thread, the removal of
  // the last one waits for it to end), done bare through the platform:
  // returns its seconds, or a negative value when it failed. Timed in
  // every iteration right after the bare exchanges; empty for a call that
  // starts and ends no thread.
  std::function<double()> threadPart;
};

// What one measure found (also the case's row of the summary).
struct CallFigures {
  PlatformCalls counted;
  PlatformCalls expected;
  double callUs = 0;  // medians of the interleaved series
  double bareUs = 0;
  double threadUs = -1;  // the bare thread part's median; -1: none
  double allocs = 0;     // per call
  double bytes = 0;
  HeapFigure parts;       // the algorithm's heap buffers of one call
  double faults = 0;      // page faults of the calling thread per call
  double grownBytes = 0;  // what the C library obtained for it per call
  std::string error;      // why the measure failed; empty when it did not
};

// Runs the case as the benchmark's iterations (manual time: the call's).
CallFigures MeasureCall(benchmark::State& state, const CallCase& c);

// A row of another table of the summary (the scaling tables): the table's
// title and header (Markdown, given with every row; the first counts), and
// the row, which replaces an earlier row of the same key (Google Benchmark
// runs a benchmark several times while it finds its iteration count).
void NoteSummaryLine(const std::string& title, const std::string& header,
                     const std::string& key, const std::string& line);

// Prints the summary of the run (Markdown tables) on the standard output.
void PrintSummary();

}  // namespace svfbench
