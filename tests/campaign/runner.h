// How the tables run one call: the state it needs first (adapter 0 open by
// name, three events queued, when it takes a handle), the call, then every
// handle closed and the faults cleared; and the checks after it: what the
// library holds again equals what it held at a quiet point, and the next
// good call gives the clean outcome.
#pragma once

#include <string>

#include "calls.h"
#include "support/residue.h"

namespace campaign {

// The adapters of the default topology.
inline constexpr std::uint32_t kAdapters = 2;

// Opens what the call needs; returns the handle (0 when it needs none).
HBA_HANDLE Prepare(const ApiCall& call);
// Clears the host's faults and closes every handle.
void Finish();
// Prepare, run, Finish.
Outcome RunClean(const ApiCall& call);
// What the library holds now.
svftest::Residue Now();
// What the library holds after a call, to be compared with quiet: the
// host's count of open devices is given a few seconds to come down to
// quiet's.
svftest::Residue NowAgainst(const svftest::Residue& quiet);

// The figures of one run of a table, printed when the program ends.
struct Figures {
  std::uint64_t calls = 0;
  std::uint64_t cases = 0;
};
Figures& TableFigures();
void PrintFigures(const char* table, const char* unit);

}  // namespace campaign
