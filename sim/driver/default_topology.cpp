// The default topology, sim/topologies/default.json, built in: the build
// writes the file's text into default_topology_text.h (sim/CMakeLists.txt),
// so the two never differ.
#include "default_topology_text.h"
#include "model.h"

namespace svfsim::detail {

const char* DefaultTopologyText() { return kDefaultTopologyJson; }

}  // namespace svfsim::detail
