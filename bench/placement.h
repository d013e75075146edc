// Where the program's threads run. A call and its bare replay are compared
// one after the other, each exchange waking a thread of the host and then
// the caller again; on a machine of many processors, how long a wake-up
// takes depends on where the woken thread lies, and the host serves the
// library's connection and the bare one on threads of their own. So that
// both see the same, the per-call benchmarks run with the calling threads
// on one processor and every thread of the host on another, as a library
// and a host in two processes would mostly be: the host's threads are all
// made by its accepting thread, which starts on the host's processor.
//
// The processors are the last two the program may use, or those that
// SVF_BENCH_CPUS names ("3,4": the callers', the host's). The scaling
// benchmarks of several threads give every thread every processor again
// (ReleasePlacement), and run last.
#pragma once

#include <string>

namespace svfbench {

// Puts the calling thread on the host's processor (call before the host
// starts its threads), and PlaceCaller on the callers' one afterwards.
// Without two processors to use, nothing is placed.
void PlaceHost();
void PlaceCaller();

// Every thread of the process may run anywhere again, from now on.
void ReleasePlacement();

// "callers on processor 13, host on 14", or "threads not placed".
std::string PlacementText();

}  // namespace svfbench
