// --sim: the simulated adapter host served inside hbainfo, so that the
// tool runs on a machine with nothing else running.
#pragma once

#include <memory>
#include <string>

namespace svfsim {
class Server;
}

namespace hbainfo {

// What is wrong with a topology, as the host's reader says it, without
// the JSON library's names of its exceptions: "topology.ports[0]: the
// text ends before the JSON does (line 1, column 12): is the file cut
// short?", "topology.ports[0]: unknown field ...".
std::string TopologyProblem(const std::string& why);

class SimulatedHost {
 public:
  // Builds the host from a topology file (the built-in default topology
  // when `topology` is empty), serves it on an endpoint of this process
  // alone, and points SVFHBA_HOST at it and SVFHBA_NAMESPACE at a
  // namespace of its own, so that the library, loaded afterwards, uses
  // this host and shares no named object with any other process. Null
  // with *error and *exitCode (kExitUsage for a topology that cannot be
  // read, kExitNoHost when the endpoint cannot be served) on failure.
  static std::unique_ptr<SimulatedHost> Start(const std::string& topology,
                                              std::string* error,
                                              int* exitCode);
  ~SimulatedHost();  // stops serving
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  const std::string& endpoint() const { return endpoint_; }

 private:
  SimulatedHost() = default;

  std::unique_ptr<svfsim::Server> server_;
  std::string endpoint_;
};

}  // namespace hbainfo
