// svfsim ctl: drives a running simulated host over its control ops
// (docs/simulator.md, "svfsim ctl").
#pragma once

namespace svfsim::ctl {

// argv[0] is "ctl". Returns the exit code: 0 done; 1 the host refused or
// failed (its status named); 2 a bad command line; 3 no host answers at the
// endpoint (or it went away); 4 no such adapter port or target.
int Run(int argc, char** argv);

}  // namespace svfsim::ctl
