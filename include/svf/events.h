// The event store and the event callbacks of a process.
#pragma once

namespace svf {

// Stops this process's poller and dispatch threads and frees every callback
// record. Process detach calls it while both mappings of the event store
// are still mapped, because those threads read them.
void ReleaseAllCallbacks();

}  // namespace svf
