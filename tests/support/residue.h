// What the library holds in this process: open adapter entries, AEN mutex
// handles, named mutexes that another thread cannot take, the event
// counters and registered columns of this process, the devices open on
// the simulated host, and (POSIX) the named-object files the process holds
// open or mapped. A test takes it at a quiet point and again after a call
// that failed half-way: anything more is something the call left behind.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace svftest {

class ScriptedHost;

struct Residue {
  std::vector<std::uint32_t> openHandles;   // AdapterTable entries in use
  std::vector<std::uint32_t> mutexHandles;  // AenMutexTable entries held
  std::vector<std::string> heldMutexes;     // not free for another thread
  std::vector<std::uint32_t> sharedUsers;   // SharedAenUsers per adapter
  std::vector<std::uint32_t> localUsers;    // LocalAenUsers per adapter
  std::vector<std::uint32_t> columns;       // registered columns of this slot
  std::size_t hostDevices = 0;              // devices open on the host
  std::vector<std::string> namedObjects;    // POSIX: files held, sorted

  bool operator==(const Residue&) const = default;
};

// For test failure messages (Difference says more).
void PrintTo(const Residue& r, std::ostream* os);

// The residue now, for adapters 0 to adapters-1. host may be null (then
// hostDevices is 0).
Residue TakeResidue(std::uint32_t adapters, const ScriptedHost* host);

// A readable account of what `now` holds beyond `before`.
std::string Difference(const Residue& before, const Residue& now);

}  // namespace svftest
