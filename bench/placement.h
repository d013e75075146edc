// Where the program's threads run. Each exchange wakes a thread of the
// host and then the caller again; on a machine of many processors how long
// a wake-up takes depends on where the woken thread lies and whether that
// processor was idle, and varies by tens of microseconds per exchange on a
// virtual machine. So the per-call benchmarks place the calling threads and
// the host's threads (all made by its accepting thread, which starts where
// the host is placed): by default all on one processor, the last the
// program may use, where an exchange is two thread switches and the host's
// work, a few microseconds, as cheap as the transport allows, so that the
// library's own work weighs most; SVF_BENCH_CPUS="3,4" puts the callers on
// processor 3 and the host on 4 instead, as a library and a host in two
// processes would mostly be, and SVF_BENCH_CPUS=any places nothing: the
// threads run where the system puts them, as users' programs do.
//
// The scaling benchmarks of several threads give every thread every
// processor again (ReleasePlacement), and run last.
#pragma once

#include <string>

namespace svfbench {

// Puts the calling thread on the host's processor (call before the host
// starts its threads), and PlaceCaller on the callers' one afterwards.
// Without a processor to name, nothing is placed.
void PlaceHost();
void PlaceCaller();

// Every thread of the process may run anywhere again, from now on.
void ReleasePlacement();

// "callers and host on processor 14", or "threads not placed".
std::string PlacementText();

}  // namespace svfbench
