// An exchange as users meet it (docs/benchmarks.md, "Modes"): the bare
// round trip and a few calls with the caller and the host on one
// processor, unplaced with the host inside the process (as `hbainfo
// --sim` runs it), and unplaced with the host in an svfsim process of its
// own; then `hbainfo luns` end to end over generated fabrics, as a user
// runs it against svfsim and with --sim, with its exchange count and the
// bare round trip of each mode beside it.
#pragma once

#include <string>
#include <vector>

namespace svfbench {

struct ModesOptions {
  std::vector<int> units;  // the end-to-end fabrics; empty: none
  int repeat = 3;          // runs of each end-to-end row
  // The programs and the library; empty: those of the benchmark's own
  // build tree.
  std::string svfsim, hbainfo, library;
};

// Parses "--modes[=N,N...]", "--repeat=N", "--svfsim=PATH",
// "--hbainfo=PATH" and "--library=PATH" out of argv; true when --modes was
// given.
bool TakeModesOptions(int* argc, char** argv, ModesOptions* options);

// Runs the modes with the library attached, the table registered and
// adapter 0 open (main.cpp), the threads placed as for the benchmarks;
// prints Markdown tables. False when a measure failed.
bool RunModes(const ModesOptions& options);

}  // namespace svfbench
