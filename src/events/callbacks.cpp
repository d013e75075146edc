// Event callbacks of the process: registration records, the poller thread
// and the dispatch threads.
#include "svf/events.h"

namespace svf {

// No callback can be registered yet, so there is no thread to stop and no
// record to free.
void ReleaseAllCallbacks() {}

}  // namespace svf
