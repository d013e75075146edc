/*
 * Starts a simulated adapter host inside the process and directs the library to it through two
 * environment variables. Start builds the host, hands it to a server, starts that server, then
 * sets the variables from the endpoint the server reports. The library must be loaded after this,
 * and the returned object must be kept for as long as the host is needed, since destroying it
 * stops the server.
 */
#include "sim_host.h"

#include <regex>

#include "commands.h"
#include "os.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

namespace hbainfo {

namespace {

constexpr const char* kHostEnv = "SVFHBA_HOST";
constexpr const char* kNamespaceEnv = "SVFHBA_NAMESPACE";
constexpr const char* kEndpointTag = "hbainfo";

// The endpoint's last component without its extension: unique to this
// process and run, so it makes a private namespace too.
std::string NamespaceFor(const std::string& endpoint) {
  // With no separator, find_last_of gives npos and adding 1 wraps to 0, so the whole endpoint is
  // kept.
  std::string name = endpoint.substr(endpoint.find_last_of("/\\") + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot is not taken as an extension, which would leave an empty name; "/tmp/a.1.sock"
  // gives "a.1".
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

}  // namespace

std::string TopologyProblem(const std::string& why) {
  // "[json.exception.parse_error.101] parse error at line 2, column 1:
  // syntax error while parsing value - unexpected end of input; expected
  // ..." says where and why after the JSON library's own names.
  static const std::regex kLibraryName(
      R"(\[json\.exception\.[a-z_]+\.[0-9]+\] )");
  static const std::regex kParseError("parse error at ");
  static const std::regex kSyntax("syntax error while parsing [a-zA-Z_ ]+ - ");
  // Text that matches none of the patterns passes through unchanged.
  std::string text = std::regex_replace(why, kLibraryName, "");
  text = std::regex_replace(text, kParseError, "");
  return std::regex_replace(text, kSyntax, "");
}

std::unique_ptr<SimulatedHost> SimulatedHost::Start(const std::string& topology,
                                                    std::string* error,
                                                    int* exitCode) {
  std::string why;
  std::unique_ptr<svfsim::Host> host =
      topology.empty() ? svfsim::Host::Default()
                       : svfsim::Host::FromFile(topology, &why);
  if (host == nullptr) {
    *exitCode = kExitUsage;
    *error = topology.empty()
                 ? "the built-in default topology cannot be built"
                 : "bad topology " + topology + ": " + TopologyProblem(why);
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<SimulatedHost> sim(new SimulatedHost);
  sim->endpoint_ = svfsim::UniqueEndpoint(kEndpointTag);
  svfsim::ServerOptions options;
  options.endpoint = sim->endpoint_;
  sim->server_ = std::make_unique<svfsim::Server>(
      std::shared_ptr<svfsim::Host>(std::move(host)), options);
  if (!sim->server_->Start(&why)) {
    *exitCode = kExitNoHost;
    *error = "the simulated host cannot serve " + sim->endpoint_ + ": " + why;
    // Returning destroys sim, so Stop also runs on a server whose Start failed.
    return nullptr;
  }
  sim->endpoint_ = sim->server_->endpoint();
  if (!os::SetEnvironment(kHostEnv, sim->endpoint_) ||
      !os::SetEnvironment(kNamespaceEnv, NamespaceFor(sim->endpoint_))) {
    *exitCode = kExitNoHost;
    *error = "cannot set SVFHBA_HOST for the simulated host";
    return nullptr;
  }
  return sim;
}

SimulatedHost::~SimulatedHost() {
  if (server_ != nullptr) server_->Stop();
}

}  // namespace hbainfo
